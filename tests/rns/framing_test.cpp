#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "rns/interfaces/framing.h"
#include "support/vectors.h"

using namespace RNS;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::hex_field;

namespace {

constexpr std::size_t kMaxFrame = 8192;

// Collects what a deframer delivers.
struct Frames {
  std::vector<Bytes> frames;
  FrameHandler handler() {
    return [this](ByteView frame) { frames.emplace_back(frame.begin(), frame.end()); };
  }
};

template <typename Deframer>
std::vector<Bytes> deframe(std::size_t max, const std::vector<Bytes>& chunks) {
  Frames out;
  Deframer deframer(max, out.handler());
  for (const auto& chunk : chunks) deframer.feed(chunk);
  return out.frames;
}

std::vector<Bytes> single_bytes(ByteView stream) {
  std::vector<Bytes> chunks;
  for (std::uint8_t byte : stream) chunks.push_back({byte});
  return chunks;
}

// The reference's algorithm (TCPClientInterface.read_loop) as directly as it reads: search for
// flags in an ever-growing buffer, unescape by two replace passes, check the length, and throw
// the buffer away at a chunk's end when it passed twice the maximum. Quadratic, but obviously
// the reference; the deframer must deliver exactly the same frames. One deliberate difference:
// the reference counts noise before the opening flag towards that limit, so enough noise can
// cost it the frame after it, and it counts the opening flag too, so a fully escaped frame of
// exactly the maximum can be lost when a read ends just before its closing flag. Here, as in the
// deframer, only the frame's escaped bytes count.
Bytes replace_all(const Bytes& in, std::uint8_t a, std::uint8_t b, std::uint8_t with) {
  Bytes out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == a && i + 1 < in.size() && in[i + 1] == b) {
      out.push_back(with);
      ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<Bytes> reference_deframe(std::size_t max, const std::vector<Bytes>& chunks) {
  std::vector<Bytes> frames;
  Bytes buffer;
  for (const auto& chunk : chunks) {
    append(buffer, chunk);
    while (true) {
      auto start = std::find(buffer.begin(), buffer.end(), HDLC::FLAG);
      if (start == buffer.end()) {
        buffer.clear();
        break;
      }
      start = buffer.erase(buffer.begin(), start);
      auto end = std::find(start + 1, buffer.end(), HDLC::FLAG);
      if (end == buffer.end()) {
        if (buffer.size() - 1 > 2 * max) buffer.clear();
        break;
      }
      Bytes frame(start + 1, end);
      frame = replace_all(frame, 0x7d, 0x5e, 0x7e);
      frame = replace_all(frame, 0x7d, 0x5d, 0x7d);
      if (frame.size() > 19 && frame.size() <= max) frames.push_back(frame);
      buffer.erase(buffer.begin(), end);
    }
  }
  return frames;
}

// Escaping and framing must give the vector's bytes (also appended to a buffer that holds
// frames already), and deframing them (whole or a byte at a time) the packet back.
template <typename Deframer>
void expect_frame_vectors(const std::string& kind, Bytes (*escape)(ByteView), Bytes (*frame)(ByteView),
                          void (*frame_into)(Bytes&, ByteView)) {
  for (const auto& c : cases_of_kind("hdlc.json", kind)) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes raw = hex_field(c, "raw_hex");
    Bytes framed = hex_field(c, "framed_hex");
    EXPECT_EQ(escape(raw), hex_field(c, "escaped_hex"));
    EXPECT_EQ(frame(raw), framed);
    Bytes buffer{0x7e, 0xc0};
    Bytes expected = buffer;
    for (int i = 0; i < 3; ++i) {
      frame_into(buffer, raw);
      append(expected, framed);
    }
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(deframe<Deframer>(kMaxFrame, {framed}), std::vector<Bytes>{raw});
    EXPECT_EQ(deframe<Deframer>(kMaxFrame, single_bytes(framed)), std::vector<Bytes>{raw});
  }
}

}  // namespace

TEST(FramingVectors, HdlcAndKissFrames) {
  expect_frame_vectors<HDLCDeframer>("hdlc_frame", HDLC::escape, HDLC::frame, HDLC::frame_into);
  expect_frame_vectors<KISSDeframer>("kiss_frame", KISS::escape, KISS::frame, KISS::frame_into);
}

TEST(FramingVectors, HdlcStreamAtEverySplit) {
  for (const auto& c : cases_of_kind("hdlc.json", "hdlc_stream")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    ASSERT_EQ(c.at("min_frame_length_exclusive").get<std::size_t>(), 19u);
    std::vector<Bytes> chunks;
    Bytes stream;
    for (const auto& chunk : c.at("chunks_hex")) {
      chunks.push_back(from_hex(chunk.get<std::string>()));
      append(stream, chunks.back());
    }
    std::vector<Bytes> expected;
    for (const auto& frame : c.at("frames_hex")) expected.push_back(from_hex(frame.get<std::string>()));

    Frames out;
    HDLCDeframer deframer(kMaxFrame, out.handler());
    for (const auto& chunk : chunks) deframer.feed(chunk);
    EXPECT_EQ(out.frames, expected);
    EXPECT_EQ(deframer.dropped_frames(), c.at("dropped_frame_lengths").size());

    EXPECT_EQ(deframe<HDLCDeframer>(kMaxFrame, single_bytes(stream)), expected);
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
      Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
      ASSERT_EQ(deframe<HDLCDeframer>(kMaxFrame, {head, tail}), expected) << split;
    }
  }
}

TEST(HdlcDeframer, AgreesWithTheReferenceAlgorithmOnRandomStreams) {
  // Streams drawn mostly from the bytes that matter, cut into random chunks, with a small
  // maximum so that overlong and unterminated frames occur often.
  constexpr std::size_t kSmallMax = 48;
  const std::uint8_t alphabet[] = {0x7e, 0x7d, 0x5e, 0x5d, 0x41, 0x42, 0x00, 0xff};
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::size_t length = random() % 400;
    std::size_t flag_weight = 1 + random() % 40;  // sometimes flags are rare, sometimes common
    Bytes stream(length);
    for (auto& byte : stream) {
      byte = random() % flag_weight == 0 ? HDLC::FLAG : alphabet[1 + random() % 7];
    }
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      std::size_t size = std::min<std::size_t>(1 + random() % 120, stream.size() - at);
      chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    ASSERT_EQ(deframe<HDLCDeframer>(kSmallMax, chunks), reference_deframe(kSmallMax, chunks))
        << hexrep(stream);
  }
}

TEST(HdlcDeframer, DropsBadFramesAndKeepsGoing) {
  constexpr std::size_t kMax = 100;
  Bytes good(40, 0x41);
  Bytes stream;
  append(stream, HDLC::frame(Bytes(kMax + 1, 0x42)));  // too long
  append(stream, HDLC::frame(Bytes(19, 0x43)));        // too short
  append(stream, Bytes{HDLC::FLAG});
  append(stream, Bytes(5000, 0x44));                   // never closed
  append(stream, HDLC::frame(good));
  append(stream, HDLC::frame(Bytes(kMax, 0x7e)));      // longest allowed, fully escaped
  Frames out;
  HDLCDeframer deframer(kMax, out.handler());
  deframer.feed(stream);
  EXPECT_EQ(out.frames, (std::vector<Bytes>{good, Bytes(kMax, 0x7e)}));
  EXPECT_EQ(deframer.dropped_frames(), 3u);
  EXPECT_EQ(deframer.oversized_frames(), 2u);  // the one too long and the one never closed
  // Counted as soon as a frame passes the maximum, and also when one run jumps past twice it.
  HDLCDeframer unfinished(kMax, out.handler());
  unfinished.feed(Bytes{HDLC::FLAG});
  unfinished.feed(Bytes(kMax + 1, 0x44));
  EXPECT_EQ(unfinished.oversized_frames(), 1u);
  HDLCDeframer jumped(kMax, out.handler());
  jumped.feed(Bytes{HDLC::FLAG});
  jumped.feed(Bytes(3 * kMax, 0x44));
  EXPECT_EQ(jumped.oversized_frames(), 1u);

  // A partial frame is forgotten by reset.
  out.frames.clear();
  Bytes frame = HDLC::frame(good);
  deframer.feed(ByteView(frame).first(10));
  deframer.reset();
  deframer.feed(ByteView(frame).subspan(10));
  deframer.feed(frame);
  EXPECT_EQ(out.frames, std::vector<Bytes>{good});

  EXPECT_THROW(HDLCDeframer(19, out.handler()), std::invalid_argument);
  EXPECT_THROW(HDLCDeframer(kMax, nullptr), std::invalid_argument);
}

TEST(HdlcDeframer, HandlerExceptionPropagatesAndDeframerRecovers) {
  Bytes packet(30, 0x41);
  int calls = 0;
  HDLCDeframer deframer(kMaxFrame, [&](ByteView) {
    if (++calls == 1) throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(deframer.feed(HDLC::frame(packet)), std::runtime_error);
  deframer.feed(HDLC::frame(packet));
  EXPECT_EQ(calls, 2);
}

TEST(KissDeframer, DeliversOnlyDataFramesOfValidLength) {
  Bytes first(30, 0x41);
  Bytes second(25, KISS::FEND);
  Bytes stream = KISS::frame(first);
  // A closing FEND that also opens the next frame, a non-data command, a data frame on port 1.
  Bytes shared_fend = KISS::frame(second);
  stream.insert(stream.end(), shared_fend.begin() + 1, shared_fend.end());
  append(stream, Bytes{KISS::FEND, 0x06, 0x41, 0x41, KISS::FEND});
  Bytes port_one = KISS::frame(first);
  port_one[1] = 0x10;
  append(stream, port_one);
  append(stream, KISS::frame(Bytes(19, 0x42)));
  append(stream, KISS::frame(Bytes(kMaxFrame + 1, 0x42)));
  Frames out;
  KISSDeframer deframer(kMaxFrame, out.handler());
  for (const auto& chunk : single_bytes(stream)) deframer.feed(chunk);
  EXPECT_EQ(out.frames, (std::vector<Bytes>{first, second, first}));
  EXPECT_EQ(deframer.dropped_frames(), 2u);
}
