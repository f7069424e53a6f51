/*
 * Tests stream data messages against the reference's vectors in buffer.json and checks how bzip2
 * inflation is bounded. It also tests a cheap guess at whether data is incompressible, and how
 * StreamWriter::encode chooses chunk size and compression. Each message goes through pack, then
 * unpack, then content(), which returns the payload and inflates compressed data into a
 * caller-supplied scratch buffer. LIMIT caps how much one compressed message may inflate to, and
 * the writer's choices are bounded both by it and by the link's max_data_len.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "channel/bz2.h"
#include "channel/compressibility.h"
#include "channel/stream_data.h"
#include "channel/stream_writer.h"
#include "support/stream_samples.h"
#include "support/vectors.h"

using RNS::Bytes;
using RNS::ByteView;
using RNS::Compressibility;
using RNS::StreamDataMessage;
using testing_support::hex_field;
using testing_support::random_bytes;
using testing_support::text_bytes;

namespace {

constexpr std::size_t LIMIT = StreamDataMessage::MAX_CHUNK_LEN;

// The output bound is the input size plus 1024, which leaves room for bzip2 to grow data, and the
// result is dereferenced on the assumption that compression succeeded.
Bytes compressed(ByteView data) { return *RNS::bz2_compress(data, data.size() + 1024); }

Bytes repeated(const Bytes& block, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) RNS::append(out, block);
  return out;
}

}  // namespace

TEST(StreamData, PacksAndUnpacksReferenceMessages) {
  for (const auto& vector : testing_support::cases_of_kind("buffer.json", "stream_message")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto stream_id = vector.at("stream_id").get<std::uint16_t>();
    const bool eof = vector.at("eof").get<bool>();
    const bool is_compressed = vector.at("compressed").get<bool>();
    const Bytes data = hex_field(vector, "data_hex");
    const Bytes message = hex_field(vector, "message_hex");
    // pack must reproduce the reference's message bytes exactly, not merely something that unpacks
    // to the same fields.
    EXPECT_EQ(StreamDataMessage::pack(stream_id, eof, is_compressed, data), message);
    const auto unpacked = StreamDataMessage::unpack(message);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->stream_id, stream_id);
    EXPECT_EQ(unpacked->eof, eof);
    EXPECT_EQ(unpacked->compressed, is_compressed);
    EXPECT_TRUE(RNS::equal(unpacked->data, data));
    Bytes scratch;
    ByteView content;
    // The returned content may point into scratch, so scratch has to live as long as content is
    // used.
    ASSERT_TRUE(unpacked->content(scratch, content));
    if (is_compressed) {
      const Bytes uncompressed = hex_field(vector, "uncompressed_hex");
      EXPECT_TRUE(RNS::equal(content, uncompressed));
      // Compressing the plain data again must give the reference's compressed bytes, so both sides
      // agree on the bzip2 output and not only on what it inflates to.
      EXPECT_EQ(compressed(uncompressed), data) << "libbz2 1.0.x at level 9 gives the reference's bytes";
    }
  }
  EXPECT_FALSE(StreamDataMessage::unpack(Bytes{0x80}));
}

TEST(StreamData, RefusesStreamIdsBeyond14Bits) {
  for (const auto& vector : testing_support::cases_of_kind("buffer.json", "stream_message_reject")) {
    const auto stream_id = vector.at("stream_id").get<std::uint16_t>();
    EXPECT_THROW(StreamDataMessage::pack(stream_id, false, false, {}), std::invalid_argument);
    // Each refused id minus one is accepted, so every vector sits exactly on the boundary.
    EXPECT_NO_THROW(StreamDataMessage::pack(stream_id - 1, false, false, {}));
  }
}

TEST(StreamData, InflatesOnlyOneWholeStreamWithinTheLimit) {
  // LIMIT bytes of 'A' inflate to exactly the limit and pass; LIMIT + 1 bytes must be refused even
  // though the stream itself is valid.
  const Bytes exact = compressed(Bytes(LIMIT, 'A'));
  const Bytes over = compressed(Bytes(LIMIT + 1, 'A'));
  const Bytes small = compressed(text_bytes(500));
  struct Case {
    const char* name;
    Bytes input;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", exact, true},
      {"one byte over the limit", over, false},
      {"followed by a byte", RNS::concat(small, Bytes{0}), false},
      {"two streams", RNS::concat(small, small), false},
      {"truncated", Bytes(small.begin(), small.end() - 1), false},
      {"damaged", RNS::concat(Bytes(small.begin(), small.begin() + 10), Bytes(30, 0x55)), false},
      {"empty", {}, false},
  };
  // A result is accepted only for a single complete, undamaged bzip2 stream whose output fits
  // LIMIT; trailing bytes or a second stream cause refusal.
  for (const auto& test : cases) {
    Bytes out;
    EXPECT_EQ(RNS::bz2_decompress(test.input, LIMIT, out), test.accepted) << test.name;
  }
  Bytes out;
  ASSERT_TRUE(RNS::bz2_decompress(exact, LIMIT, out));
  EXPECT_EQ(out, Bytes(LIMIT, 'A'));
}

TEST(StreamData, TellsIncompressibleDataCheaply) {
  struct Case {
    const char* name;
    Bytes data;
    bool incompressible;
  };
  const std::vector<Case> cases = {
      {"random, a TCP link's chunk", random_bytes(8103), true},
      {"random, a 500-byte link's chunk", random_bytes(423), true},
      {"random, too short to judge", random_bytes(Compressibility::PROBE_MIN_SIZE - 1), false},
      {"text", text_bytes(8103), false},
      {"a random block repeated", repeated(random_bytes(1024), 8), false},
      {"a random block repeated at an odd distance", repeated(random_bytes(1001), 8), false},
      {"zeros", Bytes(8103, 0), false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Compressibility::looks_incompressible(test.data), test.incompressible) << test.name;
    if (test.incompressible) {
      // With the output bound equal to the input size, bzip2 fails exactly when it cannot shrink
      // the data, which confirms the probe's verdict.
      EXPECT_FALSE(RNS::bz2_compress(test.data, test.data.size())) << test.name << ": bzip2 agrees";
    }
  }
}

TEST(StreamWriter, ChunksAndCompressesAsDecided) {
  constexpr std::size_t TCP = 8103;  // data bytes per message on an 8192-byte link
  constexpr std::size_t DEFAULT = StreamDataMessage::MAX_DATA_LEN;
  constexpr std::size_t LARGE = 65527;  // a shared instance's link: more than a compressed chunk covers
  struct Case {
    const char* name;
    Bytes data;
    std::size_t max_data_len;
    std::size_t consumed;
    bool is_compressed;
  };
  // For compressed text, consumed stops at LIMIT because one compressed message may inflate only
  // that far. On LARGE, a plain message carries more than LIMIT, so text goes uncompressed. Mixed
  // data that fits one TCP message, 3000 ≤ 8103, goes plain, and 33 'A's stay plain because bzip2
  // cannot shrink them.
  const std::vector<Case> cases = {
      {"random on a TCP link", random_bytes(20000), TCP, TCP, false},
      {"random on a 500-byte link", random_bytes(20000), DEFAULT, DEFAULT, false},
      {"random tail", random_bytes(100), TCP, 100, false},
      {"text: a whole chunk at most", text_bytes(20000), TCP, LIMIT, true},
      {"text on a 500-byte link", text_bytes(3000), DEFAULT, 3000, true},
      {"text then random: the first half", RNS::concat(text_bytes(1500), random_bytes(1500)), DEFAULT, 1500, true},
      {"a short message on a TCP link goes as it is", RNS::concat(text_bytes(1500), random_bytes(1500)), TCP, 3000,
       false},
      {"text just over a TCP message", text_bytes(TCP + 1), TCP, TCP + 1, true},
      {"text on a large link: one plain message", text_bytes(100000), LARGE, LARGE, false},
      {"random on a large link", random_bytes(100000), LARGE, LARGE, false},
      {"a random block repeated", repeated(random_bytes(1000), 16), TCP, 16000, true},
      {"32 bytes are never compressed", Bytes(32, 'A'), DEFAULT, 32, false},
      {"33 bytes that bzip2 cannot shrink", Bytes(33, 'A'), DEFAULT, 33, false},
      {"100 zeros", Bytes(100, 0), DEFAULT, 100, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes message;
    EXPECT_EQ(RNS::StreamWriter::encode(9, test.data, test.max_data_len, message), test.consumed);
    const auto unpacked = StreamDataMessage::unpack(message);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->stream_id, 9);
    EXPECT_FALSE(unpacked->eof);
    EXPECT_EQ(unpacked->compressed, test.is_compressed);
    // However the writer decides, the packed data never exceeds the link's max_data_len.
    EXPECT_LE(unpacked->data.size(), test.max_data_len);
    Bytes scratch;
    ByteView content;
    ASSERT_TRUE(unpacked->content(scratch, content));
    // Only the first consumed bytes went out; the rest is left for later messages.
    EXPECT_TRUE(RNS::equal(content, ByteView(test.data).first(test.consumed)));
  }
}
