/*
 * Tests how stream data carried in channel envelopes is reassembled into readers and produced by
 * StreamWriter, checked against recorded reference cases and against limits on held and buffered
 * data. A Receiver joins a fake outlet, a ChannelEngine and a BufferEngine, and each test feeds it
 * envelopes directly or from a StreamWriter whose packets the test proves by hand through a fake
 * outlet. The result of receive tells whether the envelope was proven, which the tests use to see
 * what was kept, refused or left for a retransmission.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "channel/buffer_engine.h"
#include "channel/bz2.h"
#include "channel/channel_engine.h"
#include "channel/envelope.h"
#include "channel/stream_data.h"
#include "channel/stream_writer.h"
#include "support/fake_channel_outlet.h"
#include "support/stream_samples.h"
#include "support/vectors.h"

using RNS::BufferEngine;
using RNS::Bytes;
using RNS::ByteView;
using RNS::ChannelEngine;
using RNS::StreamDataMessage;
using RNS::StreamReader;
using testing_support::FakeChannelOutlet;
using testing_support::hex_field;

namespace {

// A reader limit large enough that no test here fills it.
constexpr std::size_t ROOMY = 1 << 20;

// Wraps one stream chunk in the envelope the channel expects, at the given channel sequence; eof
// and compressed set the chunk's flags.
Bytes stream_envelope(std::uint16_t sequence, std::uint16_t stream_id, ByteView data, bool eof = false,
                      bool compressed = false) {
  return RNS::Envelope::pack(StreamDataMessage::MSGTYPE, sequence,
                             StreamDataMessage::pack(stream_id, eof, compressed, data));
}

Bytes read_all(StreamReader& reader) {
  Bytes out;
  // read gives nothing when no data is waiting and empty bytes once the stream has ended; either
  // stops the loop.
  while (auto chunk = reader.read(1000)) {
    if (chunk->empty()) break;
    RNS::append(out, *chunk);
  }
  return out;
}

struct Receiver {
  // Members are built in declaration order: the outlet, then the channel over it, then the buffer
  // engine over the channel.
  explicit Receiver(BufferEngine::Limits limits = {}, std::size_t mdu = 431) : outlet(0.05, mdu), buffers(channel, limits) {}

  // A packet stands for its envelope: a proof held back is recorded with the envelope's bytes.
  bool receive(ByteView packet) { return channel.receive(packet, packet); }

  FakeChannelOutlet outlet;
  ChannelEngine channel{outlet};
  BufferEngine buffers;
};

// The envelopes a StreamWriter sends for data and its close, each proven at once.
std::vector<Bytes> written_envelopes(std::size_t link_mdu, std::uint16_t stream_id, ByteView data) {
  // Each write is proven at once, so the send window never holds the writer back.
  FakeChannelOutlet outlet(0.05, link_mdu);
  ChannelEngine channel(outlet);
  RNS::StreamWriter writer(channel, stream_id);
  while (!data.empty()) {
    const std::size_t consumed = writer.write(data);
    EXPECT_GT(consumed, 0u);
    data = data.subspan(consumed);
    outlet.prove(channel, outlet.last().id);
  }
  EXPECT_TRUE(writer.close());
  std::vector<Bytes> envelopes;
  for (const auto& packet : outlet.packets) envelopes.push_back(packet.envelope);
  return envelopes;
}

}  // namespace

TEST(BufferVectors, ReaderReassemblesEveryReferenceWrite) {
  for (const auto& vector : testing_support::cases_of_kind("buffer.json", "buffer_write")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    Receiver receiver({}, vector.at("link_mdu").get<std::size_t>());
    // The reader is opened before any envelope arrives, so all data goes straight to it.
    StreamReader& reader = receiver.buffers.open_reader(vector.at("stream_id").get<std::uint16_t>(), ROOMY);
    const auto& steps = vector.at("steps");
    for (const auto& step : steps) {
      EXPECT_FALSE(reader.eof()) << "EOF comes last";
      EXPECT_TRUE(receiver.receive(hex_field(step, "envelope_hex")));
    }
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(read_all(reader), hex_field(vector, "data_hex"));
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(reader.read(10), Bytes{}) << "the end reads as empty";
  }
}

TEST(BufferVectors, WriterMatchesTheReferenceOnDefaultLinks) {
  for (const auto& vector : testing_support::cases_of_kind("buffer.json", "buffer_write")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto link_mdu = vector.at("link_mdu").get<std::size_t>();
    const Bytes data = hex_field(vector, "data_hex");
    const auto ours = written_envelopes(link_mdu, vector.at("stream_id").get<std::uint16_t>(), data);
    // At the reference's link MDU the envelopes must match byte for byte.
    if (link_mdu == 431) {
      std::vector<Bytes> reference;
      for (const auto& step : vector.at("steps")) reference.push_back(hex_field(step, "envelope_hex"));
      EXPECT_EQ(ours, reference);
    } else {
      // Larger links carry larger chunks than the reference writer's 423 bytes.
      ASSERT_EQ(ours.size(), 2u);
      // Here the whole data fits in one chunk at sequence 0, followed by an empty end-of-stream
      // envelope at sequence 1.
      EXPECT_EQ(ours[0], stream_envelope(0, 0, data));
      EXPECT_EQ(ours[1], stream_envelope(1, 0, {}, true));
    }
  }
}

TEST(BufferVectors, ReaderToleratesTheWritersRepeatedEofs) {
  const auto& vector = testing_support::case_named("buffer.json", "buffer_writer_lifecycle");
  Receiver receiver;
  std::vector<std::size_t> ready;
  // The callback receives how many bytes are available each time data or an end arrives.
  StreamReader& reader = receiver.buffers.open_reader(0, ROOMY, [&](std::size_t available) { ready.push_back(available); });
  EXPECT_EQ(reader.read(100), std::nullopt) << "nothing yet";
  for (const auto& event : vector.at("events")) {
    for (const auto& envelope : event.at("envelopes")) {
      EXPECT_TRUE(receiver.receive(hex_field(envelope, "envelope_hex")));
      // Data envelopes are drained at once, so the reader is empty when each end arrives.
      if (!envelope.at("eof").get<bool>()) {
        EXPECT_EQ(read_all(reader), RNS::to_bytes("buffered bytes"));
      }
    }
  }
  // 14 is the length of "buffered bytes"; each of the three end envelopes reports 0 available.
  EXPECT_EQ(ready, (std::vector<std::size_t>{14, 0, 0, 0})) << "data, then the end three times";
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.read(100), Bytes{});

  EXPECT_TRUE(receiver.receive(stream_envelope(4, 0, RNS::to_bytes("late"))));
  EXPECT_EQ(ready.back(), 4u) << "data after the end is still delivered, as the reference does";
  EXPECT_EQ(read_all(reader), RNS::to_bytes("late"));
}

TEST(BufferEngine, HoldsDataUntilItsReaderOpens) {
  // At most two streams may be held without a reader, each up to 1000 bytes.
  Receiver receiver({.pending_bytes_per_stream = 1000, .max_pending_streams = 2});
  const Bytes first = testing_support::random_bytes(600, 1);
  const Bytes second = testing_support::random_bytes(600, 2);
  const Bytes third = testing_support::random_bytes(600, 3);
  EXPECT_TRUE(receiver.receive(stream_envelope(0, 1, first)));
  EXPECT_TRUE(receiver.receive(stream_envelope(1, 2, second)));
  EXPECT_EQ(receiver.buffers.pending_streams(), 2u);
  // Stream 3 would be a third held stream, so its envelope waits in the ring; the next one, for
  // stream 1, queues behind it and delivery pauses.
  EXPECT_TRUE(receiver.receive(stream_envelope(2, 3, RNS::to_bytes("x"), true))) << "kept in the ring";
  EXPECT_TRUE(receiver.receive(stream_envelope(3, 1, third)));
  EXPECT_TRUE(receiver.channel.is_delivery_paused()) << "no room for a third held stream";

  // Opening stream 3's reader lets the ring drain: its x and end go to it, and the 600 bytes
  // behind join stream 1's held data.
  StreamReader& late = receiver.buffers.open_reader(3, ROOMY);
  EXPECT_FALSE(receiver.channel.is_delivery_paused());
  EXPECT_EQ(read_all(late), RNS::to_bytes("x"));
  EXPECT_TRUE(late.at_end());

  std::vector<std::size_t> ready;
  StreamReader& reader = receiver.buffers.open_reader(1, ROOMY, [&](std::size_t available) { ready.push_back(available); });
  // Opening a reader with held data calls back at once with the total, 600 + 600 = 1200.
  EXPECT_EQ(ready, std::vector<std::size_t>{1200}) << "told at once";
  EXPECT_EQ(read_all(reader), RNS::concat(first, third));
  EXPECT_EQ(read_all(receiver.buffers.open_reader(2, ROOMY)), second);
  EXPECT_EQ(receiver.buffers.pending_streams(), 0u);
  // A stream's reader can be opened only once, and 0x4000 is outside the accepted stream ids.
  EXPECT_THROW(receiver.buffers.open_reader(2, ROOMY), std::logic_error);
  EXPECT_THROW(receiver.buffers.open_reader(0x4000, ROOMY), std::invalid_argument);
}

TEST(BufferEngine, DiscardsDataForClosedReaders) {
  Receiver receiver;
  receiver.buffers.open_reader(0, 10).read(1);
  StreamReader& other = receiver.buffers.open_reader(1, ROOMY);
  EXPECT_TRUE(receiver.receive(stream_envelope(0, 0, Bytes(100, 1))));
  EXPECT_TRUE(receiver.receive(stream_envelope(1, 0, Bytes(100, 2))));
  // Both envelopes are proven, but stream 0's reader, limited to 10 bytes, is full and delivery
  // pauses.
  EXPECT_TRUE(receiver.channel.is_delivery_paused()) << "stream 0 is full";
  // Closing the reader removes it and resumes delivery; later data for stream 0 is still proven
  // but has no reader, while stream 1 keeps receiving.
  receiver.buffers.close_reader(0);
  EXPECT_EQ(receiver.buffers.reader(0), nullptr);
  EXPECT_FALSE(receiver.channel.is_delivery_paused());
  EXPECT_TRUE(receiver.receive(stream_envelope(2, 0, Bytes(100, 3))));
  EXPECT_TRUE(receiver.receive(stream_envelope(3, 1, RNS::to_bytes("after"))));
  EXPECT_EQ(read_all(other), RNS::to_bytes("after"));
}

TEST(BufferEngine, LeavesMalformedCompressedDataUnproven) {
  Receiver receiver;
  StreamReader& reader = receiver.buffers.open_reader(0, ROOMY);
  // Decompresses to one byte more than a chunk may hold.
  const Bytes too_large = *RNS::bz2_compress(Bytes(StreamDataMessage::MAX_CHUNK_LEN + 1, 'A'), 1000);
  const Bytes not_bz2 = RNS::to_bytes("not a bzip2 stream");
  EXPECT_FALSE(receiver.receive(stream_envelope(0, 0, too_large, false, true)));
  EXPECT_FALSE(receiver.receive(stream_envelope(1, 0, not_bz2, false, true)));
  EXPECT_FALSE(receiver.receive(stream_envelope(0, 0, {}, false, true)));
  // None of the three was kept, so sequence 0 is still the one expected.
  EXPECT_EQ(receiver.channel.rx_ring_size(), 0u);
  // Exactly MAX_CHUNK_LEN after decompression is accepted and all of it becomes available.
  const Bytes fine = *RNS::bz2_compress(Bytes(StreamDataMessage::MAX_CHUNK_LEN, 'A'), 1000);
  EXPECT_TRUE(receiver.receive(stream_envelope(0, 0, fine, false, true)));
  EXPECT_EQ(reader.available(), StreamDataMessage::MAX_CHUNK_LEN);
}

// A writer far faster than its reader: memory stays bounded and nothing is lost.
TEST(BufferEngine, BackPressureBoundsMemoryAndLosesNothing) {
  constexpr std::size_t READER_LIMIT = 2000;
  const Bytes data = testing_support::random_bytes(60000);
  FakeChannelOutlet sending(0.05);
  ChannelEngine sender(sending);
  RNS::StreamWriter writer(sender, 0);
  Receiver receiver;
  StreamReader& reader = receiver.buffers.open_reader(0, READER_LIMIT);
  ByteView unsent = data;
  Bytes received;
  std::size_t carried = 0;
  std::size_t most_buffered = 0;
  std::size_t most_held = 0;
  // Each round the writer sends until the window stops it, closes once all data is written, new
  // packets are carried and proven when kept, and only every 4th round reads 300 bytes, so the
  // reader lags far behind; the round cap only guards against a hang.
  for (int round = 0; round < 100000 && !reader.at_end(); ++round) {
    while (!unsent.empty()) {
      const std::size_t consumed = writer.write(unsent);
      if (consumed == 0) break;
      unsent = unsent.subspan(consumed);
    }
    if (unsent.empty() && !writer.is_closed()) writer.close();
    for (; carried < sending.packets.size(); ++carried) {
      const auto& packet = sending.packets[carried];
      if (receiver.receive(packet.envelope)) sending.prove(sender, packet.id);
    }
    // Proofs the receiver's outlet held back for parked envelopes are passed on to the sender.
    sending.carry_held_proofs(sender, receiver.outlet);
    most_buffered = std::max(most_buffered, reader.available());
    most_held = std::max(most_held, receiver.channel.rx_ring_size());
    if (round % 4 == 0) {
      if (auto chunk = reader.read(300)) RNS::append(received, *chunk);
    }
    // Moving the sender's clock on lets unproven envelopes time out and be sent again.
    sending.advance(sender, 0.05);
  }
  EXPECT_EQ(sending.teardowns, 0);
  EXPECT_EQ(received, data);
  EXPECT_TRUE(reader.at_end());
  // The reader may exceed its limit by at most one data chunk, and envelopes waiting for room stay
  // within the ring's slots.
  EXPECT_LE(most_buffered, READER_LIMIT + StreamDataMessage::MAX_DATA_LEN);
  EXPECT_GT(most_held, ChannelEngine::SEQUENCE_SPAN + 1u) << "envelopes were kept past the window";
  EXPECT_LE(most_held, ChannelEngine::RX_RING_SLOTS);
}
