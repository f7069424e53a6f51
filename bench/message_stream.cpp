// Message streams: a 10 MiB request body fed through RequestIO in 4 KiB batches while another
// thread reads it, against llhttp alone parsing the same bytes in the same batches.
#include "meshlark/http/message_stream.h"

#include <benchmark/benchmark.h>
#include <llhttp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "baseline.h"

namespace {

using meshlark::Bytes;

// 10 << 20 is 10,485,760 bytes of body; the streaming loop checks that it read exactly this many
// bytes back, so the header bytes are not part of that check.
constexpr std::size_t kBodySize = std::size_t{10} << 20;
constexpr std::size_t kBatch = 4096;
// Size of the consumer's read buffer and of the llhttp copy sink; a body callback longer than
// 65536 bytes is copied only up to that size.
constexpr std::size_t kReadSize = 65536;

const std::string& request_bytes() {
  static const std::string bytes =
      "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(kBodySize) +
      "\r\n\r\n" + std::string(kBodySize, 'b');
  return bytes;
}

template <typename Feed>
void feed_in_batches(const std::string& bytes, std::size_t batch, Feed feed) {
  // The last batch may be short: std::min hands it only what remains after the final full batch.
  for (std::size_t offset = 0; offset < bytes.size(); offset += batch) {
    feed(bytes.data() + offset, std::min(batch, bytes.size() - offset));
  }
}

// llhttp on its own, its body callback either ignoring the bytes or copying them out, as the
// least any consumer of a body does.
double llhttp_seconds(std::size_t batch, bool copy_body) {
  // It is thread_local and static so the lambda below can reach it without capturing, because only
  // a captureless lambda converts to the plain function pointer that on_body takes.
  static thread_local Bytes sink(kReadSize);
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  // The unary plus forces each lambda to a function pointer, so both branches of the conditional
  // have the same type.
  settings.on_body = copy_body ? +[](llhttp_t*, const char* at, std::size_t length) {
    std::memcpy(sink.data(), at, std::min(length, sink.size()));
    // Keeps the compiler from dropping the memcpy as a dead store, so the copy is really timed.
    benchmark::ClobberMemory();
    return 0;
  }
                               : +[](llhttp_t*, const char*, std::size_t) { return 0; };
  // Each timed run builds and initializes a fresh parser, because llhttp carries message state
  // across execute calls.
  return meshlark::bench::best_seconds(5, [&] {
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    feed_in_batches(request_bytes(), batch, [&](const char* data, std::size_t size) {
      // Any parse error aborts the whole binary, so a malformed request can never report a figure.
      if (llhttp_execute(&parser, data, size) != HPE_OK) std::abort();
    });
  });
}

// Arg: bytes per write into the stream (and per llhttp_execute for the baseline).
void BM_RequestIOBody(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const std::string& bytes = request_bytes();
  // Both baselines are measured once for each argument, outside the state loop, and are then
  // reused for the counters.
  const double parse_only = llhttp_seconds(batch, false);
  const double parse_and_copy = llhttp_seconds(batch, true);
  double streaming = 0;
  for (auto _ : state) {
    // Timed by hand from before construction to after join, so the thread start and teardown costs
    // are inside each figure.
    const auto start = std::chrono::steady_clock::now();
    meshlark::RequestIO stream;
    std::thread feeder([&] {
      feed_in_batches(bytes, batch, [&](const char* data, std::size_t size) {
        stream.write(meshlark::ReadableBuffer(reinterpret_cast<const std::uint8_t*>(data), size));
        stream.flush();
      });
    });
    Bytes buffer(kReadSize);
    std::size_t received = 0;
    // Reads until readinto returns 0, which the loop takes as the end of the body.
    for (std::size_t count = stream.readinto(buffer); count > 0; count = stream.readinto(buffer)) {
      received += count;
    }
    feeder.join();
    streaming += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received != kBodySize) state.SkipWithError("lost bytes");
  }
  // Counts the whole request, headers included, to match the llhttp rates, which also divide the
  // full request size.
  const double rate = static_cast<double>(state.iterations() * bytes.size()) / streaming;
  const double llhttp_rate = static_cast<double>(bytes.size()) / parse_only;
  const double llhttp_copy_rate = static_cast<double>(bytes.size()) / parse_and_copy;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["stream_GBps"] = rate / meshlark::bench::kGiga;
  state.counters["llhttp_GBps"] = llhttp_rate / meshlark::bench::kGiga;
  state.counters["llhttp_copy_GBps"] = llhttp_copy_rate / meshlark::bench::kGiga;
  // Above 1 means the stream beats bare parsing. For example, 2 GB/s streamed against 4 GB/s
  // parsed gives 0.5.
  state.counters["ratio"] = rate / llhttp_rate;
  state.counters["ratio_copy"] = rate / llhttp_copy_rate;
}

// UseRealTime is needed because the work spans two threads; CPU time of the main thread alone
// would miss the feeder.
BENCHMARK(BM_RequestIOBody)
    ->Arg(kBatch)
    ->Arg(16 * kBatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
