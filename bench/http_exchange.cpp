// Whole HTTP exchanges between two processes over loopback TCP: this program starts itself as the
// server (--serve) and runs an HttpClient on its own stack. Figures: sequential requests per
// second with a new link each (median and p99 latency), 10 MiB download and upload throughput,
// and the server's peak memory (VmHWM) with 100 links open. bench/reference/http_reference.py
// measures the same exchanges on the reference implementation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meshlark/compat/lines.h"
#include "meshlark/meshlark.h"
#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

constexpr int kHttpPort = 80;
constexpr std::size_t kTenMebibytes = 10u << 20;
constexpr std::size_t kOpenLinks = 100;

// A body of deterministic, incompressible-looking bytes produced as it is read.
class PatternSource final : public meshlark::Reader {
 public:
  explicit PatternSource(std::size_t total) : _left(total), _total(total) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t count = std::min(_left, size < 0 ? _left : static_cast<std::size_t>(size));
    meshlark::Bytes piece(count);
    for (auto& byte : piece) {
      _state ^= _state << 13;
      _state ^= _state >> 7;
      _state ^= _state << 17;
      byte = static_cast<std::uint8_t>(_state);
    }
    _left -= count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _total; }

 private:
  std::size_t _left;
  std::size_t _total;
  std::uint64_t _state = 0x9E3779B97F4A7C15ULL;
};

// --serve CONFIG IDENTITY: the server side. Prints its destination hash, then serves until killed.
int serve(const std::string& config, const std::string& identity) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark, however it ends
  meshlark::reticulum::start_stack(config, meshlark::reticulum::LOG_WARNING).release();
  static meshlark::HttpServer server(kHttpPort, identity);
  server.add_handler("/download/{size:int}", [](meshlark::RequestIO&, meshlark::Response& response,
                                                const meshlark::PathParams& params) {
    response.body(std::make_shared<PatternSource>(static_cast<std::size_t>(std::get<std::int64_t>(params.at("size")))));
  });
  server.add_handler(
      "/upload",
      [](meshlark::RequestIO& request, meshlark::Response& response, const meshlark::PathParams&) {
        std::size_t received = 0;
        for (auto piece = request.read(65536); !piece.empty(); piece = request.read(65536)) received += piece.size();
        response.body(meshlark::to_bytes("received " + std::to_string(received)));
      },
      "POST");
  server.set_default_handler([](meshlark::RequestIO&, meshlark::Response& response, const meshlark::PathParams&) {
    response.body(meshlark::to_bytes("Hello world!"));
  });
  server.start();
  std::cout << "destination " << *server.destination_hash() << std::endl;
  // The log lines are still formatted and written, as the server tool does, but to nowhere: the
  // benchmark does not read them.
  const int nowhere = open("/dev/null", O_WRONLY);
  dup2(nowhere, STDOUT_FILENO);
  dup2(nowhere, STDERR_FILENO);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The server as a child process of this program, on its own loopback TCP port.
class ServerProcess {
 public:
  ServerProcess() : _tcp_port(testing_support::free_tcp_port()) {
    testing_support::write_tcp_server_config(_dir, _tcp_port);
    _process.emplace(std::filesystem::read_symlink("/proc/self/exe").string(),
                     std::vector<std::string>{"--serve", _dir.str(), (_dir / "identity").string()});
    const auto hash = _process->wait_for_line("destination ", std::chrono::seconds(20));
    if (!hash) throw std::runtime_error("the server did not start: " + _process->errors());
    _destination = *hash;
  }

  int tcp_port() const { return _tcp_port; }
  const std::string& destination() const { return _destination; }

  // A figure from /proc/<pid>/status (VmHWM, VmRSS), in kiB.
  std::size_t status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(_process->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
  }

 private:
  TempDir _dir;
  int _tcp_port;
  std::optional<testing_support::ChildProcess> _process;
  std::string _destination;
};

// The client side: a stack of its own joined to a server process.
struct ClientSide {
  explicit ClientSide(const ServerProcess& server) : destination(server.destination()) {
    testing_support::write_tcp_client_config(dir, server.tcp_port());
    stack = meshlark::reticulum::start_stack(dir.str(), meshlark::reticulum::LOG_WARNING);
  }
  std::unique_ptr<meshlark::HttpClient> client() const {
    return std::make_unique<meshlark::HttpClient>(std::string_view(destination), kHttpPort,
                                                  (dir / "identity").string(), 30.0, 60.0, 30.0,
                                                  stack.get());
  }

  TempDir dir;
  std::string destination;
  std::unique_ptr<meshlark::reticulum::Stack> stack;  // goes before the directory
};

std::size_t drain(meshlark::ResponseIO& response) {
  std::size_t total = 0;
  for (auto piece = response.read(65536); !piece.empty(); piece = response.read(65536)) total += piece.size();
  return total;
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())))];
}

// The exchanges share one server process and one client stack.
struct Pair {
  ServerProcess server;
  ClientSide client{server};
};
Pair& shared_pair() {
  static Pair pair;
  return pair;
}

// One client, as a program would hold it: each request opens a new link (the server answers one
// request per link) and the previous one is torn down.
void BM_SequentialRequestsNewLinkEach(benchmark::State& state) {
  auto client = shared_pair().client.client();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto response = client->get("/");
    if (response->status() != 200 || drain(*response) != 12) state.SkipWithError("wrong answer");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_SequentialRequestsNewLinkEach)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Download10MiB(benchmark::State& state) {
  const auto& side = shared_pair().client;
  for (auto _ : state) {
    auto client = side.client();
    auto response = client->get("/download/" + std::to_string(kTenMebibytes));
    if (response->status() != 200 || drain(*response) != kTenMebibytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMebibytes));
}
BENCHMARK(BM_Download10MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Upload10MiB(benchmark::State& state) {
  const auto& side = shared_pair().client;
  for (auto _ : state) {
    auto client = side.client();
    auto response = client->post("/upload", std::make_shared<PatternSource>(kTenMebibytes));
    if (response->status() != 200 || drain(*response) == 0) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMebibytes));
}
BENCHMARK(BM_Upload10MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A fresh server, so that the high-water mark is that of open links, not of earlier transfers.
void BM_ServerPeakMemoryWith100OpenLinks(benchmark::State& state) {
  for (auto _ : state) {
    ServerProcess server;
    ClientSide side(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto idle_kib = server.status_kib("VmHWM");
    std::vector<std::unique_ptr<meshlark::HttpClient>> clients;
    for (std::size_t i = 0; i < kOpenLinks; ++i) {
      clients.push_back(side.client());
      clients.back()->connect();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every link's thread and stream in place
    state.counters["server_idle_VmHWM_MiB"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["server_100_links_VmHWM_MiB"] = static_cast<double>(server.status_kib("VmHWM")) / 1024.0;
    state.counters["server_100_links_VmRSS_MiB"] = static_cast<double>(server.status_kib("VmRSS")) / 1024.0;
  }
}
BENCHMARK(BM_ServerPeakMemoryWith100OpenLinks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
