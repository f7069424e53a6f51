// Requests: a typical Request written with sendto into a memory sink, parsed back with RequestIO,
// and both in turn; figures in requests per second.
#include <benchmark/benchmark.h>

#include "meshlark/http/message_stream.h"
#include "meshlark/http/request.h"

namespace {

using meshlark::Bytes;

// A Writer that appends every byte it is given to bytes and reports all of them as written.
class MemorySink : public meshlark::Writer {
 public:
  std::size_t write(meshlark::ReadableBuffer data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  Bytes bytes;
};

meshlark::Request typical_request() {
  return meshlark::Request("GET",
                           meshlark::URL{.host = "9f3c2a7b1e4d8f60a1b2c3d4e5f60718",
                                         .path = "/api/items",
                                         .query = "page=2&sort=name"},
                           {{"accept", "application/json"},
                            {"user-agent", "meshlark/0.1"},
                            {"accept-encoding", "identity"}});
}

void write_request(MemorySink& sink) {
  meshlark::Request request = typical_request();
  // Cleared before each send, so bytes holds exactly one request, while the sink's reused storage
  // keeps its capacity.
  sink.bytes.clear();
  request.sendto(sink);
}

void parse_request(const Bytes& bytes) {
  meshlark::RequestIO stream;
  // The whole serialized request goes into the stream in one write before any parsing is read
  // back.
  stream.write(bytes);
  benchmark::DoNotOptimize(stream.method());
  benchmark::DoNotOptimize(stream.url());
  benchmark::DoNotOptimize(stream.headers());
  if (!stream.read().empty()) std::abort();  // a GET: the chunked body is empty
}

// kIsRate divides the iteration count by the elapsed time, which gives requests per second.
void count_requests(benchmark::State& state) {
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RequestSendto(benchmark::State& state) {
  MemorySink sink;
  for (auto _ : state) {
    write_request(sink);
    benchmark::DoNotOptimize(sink.bytes.data());
  }
  count_requests(state);
}

void BM_RequestParse(benchmark::State& state) {
  MemorySink sink;
  // Serialized once outside the loop, so only parsing is timed.
  write_request(sink);
  for (auto _ : state) parse_request(sink.bytes);
  count_requests(state);
}

void BM_RequestRoundtrip(benchmark::State& state) {
  MemorySink sink;
  for (auto _ : state) {
    // Writing and parsing in the same iteration, so the figure is the cost of both together.
    write_request(sink);
    parse_request(sink.bytes);
  }
  count_requests(state);
}

BENCHMARK(BM_RequestSendto);
BENCHMARK(BM_RequestParse);
BENCHMARK(BM_RequestRoundtrip);

}  // namespace

BENCHMARK_MAIN();
