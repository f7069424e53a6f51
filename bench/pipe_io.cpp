// PipeIO throughput: one producer and one consumer thread streaming 256 MiB through the default
// 64 KiB ring, against a plain memcpy of the same bytes measured in the same run.
#include "meshlark/io/pipe_io.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "baseline.h"

namespace {

using meshlark::Bytes;
using meshlark::PipeIO;

// 256 << 20 is 268,435,456 bytes. Every Arg below divides it exactly, so no piece is ever short.
constexpr std::size_t kTotal = std::size_t{256} << 20;

// Both 256 MiB buffers live in one function-local static. They are allocated once and reused by
// every Arg and by the memcpy baseline.
struct Buffers {
  Bytes source = Bytes(kTotal, 0x5a);
  Bytes target = Bytes(kTotal, 0);
};

Buffers& buffers() {
  static Buffers instance;
  return instance;
}

double memcpy_seconds() {
  // Static, so the memcpy is timed once per process and all three Args compare against the same
  // figure.
  static const double seconds = meshlark::bench::best_seconds(3, [] {
    std::memcpy(buffers().target.data(), buffers().source.data(), kTotal);
    benchmark::ClobberMemory();
  });
  return seconds;
}

// Arg: bytes per write and per readinto.
void BM_PipeIOStream(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  Buffers& data = buffers();
  const double baseline = memcpy_seconds();
  double streaming = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    PipeIO pipe;
    std::thread producer([&] {
      // With a piece of 4096, this makes 65,536 writes per iteration; with 65536, it makes 4096.
      for (std::size_t offset = 0; offset < kTotal; offset += piece) {
        pipe.write(meshlark::ReadableBuffer(data.source).subspan(offset, piece));
      }
      // The consumer stops only when readinto returns 0, so the closing step is what ends its
      // loop.
      pipe.close();
    });
    std::size_t received = 0;
    for (;;) {
      // Reads land at offset received in the target, so the bytes arrive in order. Each read is
      // capped at one piece and at the space still left.
      const auto into = meshlark::WriteableBuffer(data.target).subspan(received);
      const std::size_t count = pipe.readinto(into.first(std::min(piece, into.size())));
      if (count == 0) break;
      received += count;
    }
    producer.join();
    streaming += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received != kTotal) state.SkipWithError("lost bytes");
  }
  // Total bytes moved across all iterations, divided by their summed wall time.
  const double pipe_rate = static_cast<double>(state.iterations() * kTotal) / streaming;
  const double memcpy_rate = static_cast<double>(kTotal) / baseline;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["pipe_GBps"] = pipe_rate / meshlark::bench::kGiga;
  state.counters["memcpy_GBps"] = memcpy_rate / meshlark::bench::kGiga;
  state.counters["ratio"] = pipe_rate / memcpy_rate;
}

BENCHMARK(BM_PipeIOStream)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
