// Arbitrary envelopes and stream-data messages, with readers opening, reading and closing in
// between, fed to a ChannelEngine and its BufferEngine: no crash, and every buffer stays within
// its bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "channel/buffer_engine.h"
#include "channel/bz2.h"
#include "channel/channel_engine.h"
#include "channel/envelope.h"
#include "channel/stream_data.h"
#include "rns/log.h"

namespace {

constexpr std::size_t LINK_MDU = 1200;
constexpr std::uint16_t STREAMS = 8;

// An outlet that accepts every send and numbers packets 1, 2, 3 and so on, and does nothing for
// time-outs, teardown or proofs, so the engines run with no link beneath them.
class NullOutlet : public RNS::ChannelOutlet {
 public:
  std::size_t mdu() const override { return LINK_MDU; }
  double rtt() const override { return 0.05; }
  bool is_usable() const override { return true; }
  std::optional<RNS::PacketId> send(RNS::ByteView) override { return ++next_; }
  void arm_timeout(RNS::PacketId, double) override {}
  void teardown() override {}
  void prove(RNS::ByteView) override {}

 private:
  RNS::PacketId next_ = 0;
};

// Takes a user type and refuses it now and then.
class FlakySink : public RNS::MessageSink {
 public:
  // Three-byte payloads are turned away by both accepts and deliver. Other payloads alternate,
  // starting with Refused: the first delivery flips refuse to true and is refused, the second is
  // taken, and so on.
  bool accepts(RNS::ByteView payload) override { return payload.size() != 3; }
  RNS::Delivery deliver(RNS::ByteView payload) override {
    if (payload.size() == 3) return RNS::Delivery::Rejected;
    refuse = !refuse;
    return refuse ? RNS::Delivery::Refused : RNS::Delivery::Taken;
  }
  bool refuse = false;
};

// Reads the fuzz input as a series of operations. Past the end, byte() yields 0 and bytes() a
// shorter or empty view, so an operation cut short still runs with what is left.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  RNS::ByteView bytes(std::size_t count) {
    // Clamps count to the bytes left; std::min(at_, size_) keeps the subtraction from wrapping.
    // Example: size 10, at_ 8, count 5 gives 2.
    count = std::min(count, size_ - std::min(at_, size_));
    RNS::ByteView out(data_ + at_, count);
    at_ += count;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Built once: compressing costs far more than a run of the engines.
const std::array<RNS::Bytes, 4>& valid_bzip2() {
  // One bzip2 stream per size. The repeating j % 7 + i pattern makes each sample compressible and
  // different from the others.
  static const std::array<RNS::Bytes, 4> samples = [] {
    std::array<RNS::Bytes, 4> out;
    const std::size_t sizes[] = {1, 100, 5000, RNS::StreamDataMessage::MAX_CHUNK_LEN};
    for (std::size_t i = 0; i < out.size(); ++i) {
      RNS::Bytes plain(sizes[i]);
      for (std::size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<std::uint8_t>(j % 7 + i);
      out[i] = *RNS::bz2_compress(plain, LINK_MDU);
    }
    return out;
  }();
  return samples;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Silences logging so each run spends its time in the engines.
  RNS::set_loglevel(RNS::LOG_NONE);
  NullOutlet outlet;
  RNS::ChannelEngine channel(outlet);
  // These two bounds, 4096 pending bytes per stream and at most 3 pending streams, are the ones
  // checked after every operation below.
  RNS::BufferEngine buffers(channel, {.pending_bytes_per_stream = 4096, .max_pending_streams = 3});
  FlakySink sink;
  channel.register_message_type(0x0101, sink);
  Script script(data, size);
  // The limit each reader was opened with, zero for streams never opened. Closing a reader does
  // not reset its entry; the next open overwrites it.
  std::size_t limits[STREAMS] = {};

  while (!script.done()) {
    switch (script.byte() % 6) {
      case 0: {  // any bytes as an envelope, which also stand for its packet's hash
        // The length is u16 % 1216, so 0 to 1215 bytes, which lets envelopes run up to 15 bytes
        // past the MDU.
        const RNS::ByteView envelope = script.bytes(script.u16() % (LINK_MDU + 16));
        channel.receive(envelope, envelope);
        break;
      }
      case 1: {  // a stream-data message near the next expected sequence
        // Offsets run from -8 to +55 around the next expected sequence, wrapping in 16 bits.
        // Example: next 0 and a byte of 3 give 65531.
        const auto sequence = static_cast<std::uint16_t>(channel.next_rx_sequence() + script.byte() % 64 - 8);
        const std::uint16_t stream = script.byte() % STREAMS;
        // Bit 0 is passed to pack, bit 1 marks the message compressed, bit 2 picks a valid sample,
        // and bits 6–7 pick which one (0–3).
        const std::uint8_t flags = script.byte();
        const bool compressed = (flags & 2) != 0;
        // Compressed messages carry a well-formed bzip2 stream now and then, else fuzzed bytes.
        const RNS::ByteView content = compressed && (flags & 4) != 0 ? RNS::ByteView(valid_bzip2()[flags >> 6])
                                                                       : script.bytes(script.u16() % 2048);
        const RNS::Bytes message = RNS::StreamDataMessage::pack(stream, (flags & 1) != 0, compressed, content);
        // A message that would not fit in one envelope within the MDU is dropped. For example,
        // fuzzed content near 2047 bytes never reaches the channel.
        if (message.size() + RNS::Envelope::HEADER_SIZE <= LINK_MDU) {
          const RNS::Bytes envelope = RNS::Envelope::pack(RNS::StreamDataMessage::MSGTYPE, sequence, message);
          channel.receive(envelope, envelope);
        }
        break;
      }
      case 2:  // read from a stream
        if (RNS::StreamReader* reader = buffers.reader(script.byte() % STREAMS)) reader->read(script.u16());
        break;
      case 3: {  // open a reader
        const std::uint16_t stream = script.byte() % STREAMS;
        // The limit ranges from 1 to 16321 (255 × 64 + 1).
        const std::size_t limit = static_cast<std::size_t>(script.byte()) * 64 + 1;
        // A stream is opened only when it has no reader, so limits always holds the open reader's
        // own limit.
        if (buffers.reader(stream) == nullptr) {
          buffers.open_reader(stream, limit, [](std::size_t) {});
          limits[stream] = limit;
        }
        break;
      }
      case 4:
        buffers.close_reader(script.byte() % STREAMS);
        break;
      default:
        channel.resume();
        break;
    }
    check(channel.rx_ring_size() <= RNS::ChannelEngine::RX_RING_SLOTS);
    check(buffers.pending_streams() <= 3);
    for (std::uint16_t stream = 0; stream < STREAMS; ++stream) {
      if (const RNS::StreamReader* reader = buffers.reader(stream)) {
        // A reader may hold at most one chunk beyond the larger of its limit and the per-stream
        // 4096. Example: limit 65 allows 4096 + MAX_CHUNK_LEN.
        check(reader->available() <= std::max<std::size_t>(limits[stream], 4096) + RNS::StreamDataMessage::MAX_CHUNK_LEN);
      }
    }
  }
  return 0;
}
