// Channel and Buffer engines without crypto or sockets: a sender and a receiver joined in
// memory, and the stream writer's chunking alone.
#include <benchmark/benchmark.h>

#include <deque>
#include <optional>
#include <random>

#include "channel/buffer_engine.h"
#include "channel/bz2.h"
#include "channel/channel_engine.h"
#include "channel/compressibility.h"
#include "channel/stream_writer.h"
#include "rns/bytes.h"

namespace {

// The one message type in use: the receiver registers its sink under it and the sender sends under
// it.
constexpr std::uint16_t MSGTYPE = 0x0101;
constexpr std::size_t TCP_LINK_MDU = 8111;

// Seeded with a fixed 7, so equal sizes give equal bytes on every call; each byte is the low 8
// bits of one draw, which leaves little for compression to find.
RNS::Bytes random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  RNS::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// Queues what the sender transmits until the receiver takes it.
class QueueOutlet : public RNS::ChannelOutlet {
 public:
  // The benchmarks give the MTU as the payload size plus 64 bytes, or as TCP_LINK_MDU.
  explicit QueueOutlet(std::size_t mdu) : mdu_(mdu) {}
  std::size_t mdu() const override { return mdu_; }
  double rtt() const override { return 0.001; }
  bool is_usable() const override { return true; }
  // Stores a copy of the envelope under the next packet id, starting at 1, and never reports a
  // failed send.
  std::optional<RNS::PacketId> send(RNS::ByteView envelope) override {
    queue.push_back({++next_, RNS::Bytes(envelope.begin(), envelope.end())});
    return next_;
  }
  // Timeouts, teardown and proofs do nothing, because carry hands each delivery straight back to
  // the sender.
  void arm_timeout(RNS::PacketId, double) override {}
  void teardown() override {}
  void prove(RNS::ByteView) override {}

  std::deque<std::pair<RNS::PacketId, RNS::Bytes>> queue;

 private:
  std::size_t mdu_;
  RNS::PacketId next_ = 0;
};

// Takes every payload of its type and adds up the bytes, which the benchmark then reports.
class CountingSink : public RNS::MessageSink {
 public:
  bool accepts(RNS::ByteView) override { return true; }
  RNS::Delivery deliver(RNS::ByteView payload) override {
    bytes += payload.size();
    return RNS::Delivery::Taken;
  }
  std::size_t bytes = 0;
};

// Carries everything queued to the receiver and its proofs back.
void carry(QueueOutlet& outlet, RNS::ChannelEngine& sender, RNS::ChannelEngine& receiver) {
  // The sender learns of a delivery only when the receiver accepts the envelope. What the receiver
  // sends goes to its own outlet and is never carried.
  while (!outlet.queue.empty()) {
    auto [packet, envelope] = std::move(outlet.queue.front());
    outlet.queue.pop_front();
    if (receiver.receive(envelope)) sender.packet_delivered(packet);
  }
}

// Each iteration sends until the sender is no longer ready, then carries everything across so the
// deliveries reopen it for the next round.
void BM_ChannelMessages(benchmark::State& state) {
  const RNS::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  QueueOutlet sending(payload.size() + 64);
  QueueOutlet unused(payload.size() + 64);
  RNS::ChannelEngine sender(sending);
  RNS::ChannelEngine receiver(unused);
  CountingSink sink;
  receiver.register_message_type(MSGTYPE, sink);
  for (auto _ : state) {
    while (sender.is_ready_to_send()) sender.send(MSGTYPE, payload);
    carry(sending, sender, receiver);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_ChannelMessages)->Arg(8192);

// Incompressible bytes through writer, both channels and a reader, on a TCP-sized link.
void BM_BufferStream(benchmark::State& state) {
  const RNS::Bytes data = random_bytes(1 << 20);
  QueueOutlet sending(TCP_LINK_MDU);
  QueueOutlet unused(TCP_LINK_MDU);
  RNS::ChannelEngine sender(sending);
  RNS::ChannelEngine receiver(unused);
  RNS::BufferEngine buffers(receiver);
  RNS::StreamReader& reader = buffers.open_reader(0, 1 << 20);
  RNS::StreamWriter writer(sender, 0);
  RNS::Bytes sink(64 * 1024);
  std::size_t moved = 0;
  for (auto _ : state) {
    RNS::ByteView unsent = data;
    while (!unsent.empty()) {
      // A zero return means the sender cannot take more yet. Carrying frees it; without that step
      // the loop would never end.
      const std::size_t consumed = writer.write(unsent);
      unsent = unsent.subspan(consumed);
      if (consumed == 0) carry(sending, sender, receiver);
      while (auto count = reader.read_into(sink)) moved += *count;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}
BENCHMARK(BM_BufferStream)->Unit(benchmark::kMillisecond);

// The writer's chunking of 16 MiB of incompressible data: data bytes per message as argument.
void BM_WriterChunking(benchmark::State& state) {
  const RNS::Bytes data = random_bytes(16 << 20);
  const auto max_data_len = static_cast<std::size_t>(state.range(0));
  RNS::Bytes message;
  for (auto _ : state) {
    RNS::ByteView rest = data;
    while (!rest.empty()) rest = rest.subspan(RNS::StreamWriter::encode(0, rest, max_data_len, message));
    benchmark::DoNotOptimize(message.data());
  }
  // Each iteration counts the full 16 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// The http_exchange benchmark gives 423 bytes per message as the reference writer's size.
BENCHMARK(BM_WriterChunking)->Arg(8103)->Arg(423)->Unit(benchmark::kMillisecond);

// What the cheap test saves: the test on one TCP-sized chunk against one bzip2 attempt.
void BM_IncompressibleTest(benchmark::State& state) {
  // Uses the same 8103 random bytes as BM_Bzip2Attempt, so the two rates can be compared directly.
  const RNS::Bytes chunk = random_bytes(8103);
  for (auto _ : state) benchmark::DoNotOptimize(RNS::Compressibility::looks_incompressible(chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_IncompressibleTest);

void BM_Bzip2Attempt(benchmark::State& state) {
  const RNS::Bytes chunk = random_bytes(8103);
  for (auto _ : state) benchmark::DoNotOptimize(RNS::bz2_compress(chunk, chunk.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Bzip2Attempt);

}  // namespace

BENCHMARK_MAIN();
