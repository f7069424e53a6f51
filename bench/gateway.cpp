// The gateway between processes over loopback TCP, as a browser meets it: meshlark-server --root
// serving a directory, meshlark-proxy on a stack of its own joined to the server's, and this
// program as the browser (TCP connections to the proxy) and as a direct HttpClient for
// comparison. Figures: a page of 20 resources of 10 KiB each fetched warm over 6 kept browser
// connections (time to the last byte); one large download through the proxy against the same
// download by HttpClient; the proxy's memory with 100 browser connections that stop reading a
// large download.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meshlark/meshlark.h"
#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/tcp_http_client.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::TcpHttpConnection;
using testing_support::TempDir;

constexpr std::size_t kResources = 20;
constexpr std::size_t kResourceSize = 10 << 10;
constexpr std::size_t kBrowserConnections = 6;  // what browsers open per host
constexpr std::size_t kLargeSize = 32 << 20;
constexpr std::size_t kSlowBrowsers = 100;

void write_pattern(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : text) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  std::ofstream(path, std::ios::binary) << text;
}

// A figure from /proc/<pid>/status: VmHWM and VmRSS in kiB, Threads as a count.
std::size_t status_figure(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// The site, its server and a proxy, each on a stack of its own, joined over loopback TCP.
class Setup {
 public:
  Setup() {
    for (std::size_t i = 0; i < kResources; ++i) write_pattern(_site / ("r" + std::to_string(i)), kResourceSize, i);
    write_pattern(_site / "large", kLargeSize, 99);
    const int port = testing_support::free_tcp_port();
    testing_support::write_tcp_server_config(_server_dir, port);
    testing_support::write_tcp_client_config(_client_dir, port);
    _server.emplace(MESHLARK_SERVER_PATH,
                    std::vector<std::string>{"80", "--root", _site.path().string(), "--config", _server_dir.str(),
                                             "--identity", (_server_dir / "identity").string()});
    const auto hash = _server->wait_for_error_line("Destination hash: ", std::chrono::seconds(20));
    if (!hash) throw std::runtime_error("meshlark-server did not start: " + _server->errors());
    destination = *hash;
    start_proxy(port);
    stack = meshlark::reticulum::start_stack(_client_dir.str(), meshlark::reticulum::LOG_WARNING);
  }

  // A fresh proxy process (its memory figures then start from nothing).
  void start_proxy(int server_port) {
    _proxy.reset();
    _proxy_dir.emplace();
    testing_support::write_tcp_client_config(*_proxy_dir, server_port);
    _proxy.emplace(MESHLARK_PROXY_PATH,
                   std::vector<std::string>{"--listen", "127.0.0.1:0", "--config", _proxy_dir->str(), "--identity",
                                            (_proxy_dir->path() / "identity").string()});
    const auto address = _proxy->wait_for_error_line("Proxy listening on ", std::chrono::seconds(20));
    if (!address) throw std::runtime_error("meshlark-proxy did not start: " + _proxy->errors());
    proxy_port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
    _server_port = server_port;
  }
  void restart_proxy() { start_proxy(_server_port); }

  std::string url(const std::string& path) const { return "http://" + destination + ".rns" + path; }
  std::string request(const std::string& path) const {
    return "GET " + url(path) + " HTTP/1.1\r\nHost: " + destination + ".rns\r\n\r\n";
  }
  std::unique_ptr<meshlark::HttpClient> client() const {
    return std::make_unique<meshlark::HttpClient>(std::string_view(destination), 80,
                                                  (_client_dir / "identity").string(), 30.0, 60.0, 30.0, stack.get());
  }
  pid_t proxy_pid() const { return _proxy->pid(); }
  // The tools log a line per request: read what they wrote, so their pipes never fill.
  void drain_logs() {
    _server->output();
    _proxy->output();
  }

  std::string destination;
  std::uint16_t proxy_port = 0;

 private:
  TempDir _site;
  TempDir _server_dir;
  TempDir _client_dir;
  std::optional<TempDir> _proxy_dir;
  std::optional<ChildProcess> _server;
  std::optional<ChildProcess> _proxy;
  int _server_port = 0;

 public:
  std::unique_ptr<meshlark::reticulum::Stack> stack;  // goes first
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Runs `fetch(i)` for i in [0, kResources) on `workers` threads that take the next index.
template <typename Fetch>
void fetch_all(std::size_t workers, Fetch fetch) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = next++; i < kResources; i = next++) fetch(w, i);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Warm: the browser's connections to the proxy are open and the proxy knows the path.
void BM_PageOf20ResourcesThroughProxy(benchmark::State& state) {
  auto& site = setup();
  std::vector<std::unique_ptr<TcpHttpConnection>> browser;
  for (std::size_t i = 0; i < kBrowserConnections; ++i) {
    browser.push_back(std::make_unique<TcpHttpConnection>(site.proxy_port));
  }
  std::atomic<bool> failed{false};
  const auto load_page = [&] {
    fetch_all(kBrowserConnections, [&](std::size_t connection, std::size_t resource) {
      browser[connection]->send(site.request("/r" + std::to_string(resource)));
      const auto answer = browser[connection]->receive();
      if (answer.status != 200 || answer.body.size() != kResourceSize) failed = true;
    });
  };
  load_page();
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = Clock::now();
    load_page();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    site.drain_logs();
  }
  if (failed) state.SkipWithError("a resource did not arrive whole");
  state.counters["page_median_ms"] = median(times);
  state.counters["page_best_ms"] = *std::min_element(times.begin(), times.end());
}
BENCHMARK(BM_PageOf20ResourcesThroughProxy)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The same page fetched by HttpClient directly from as many threads: what the links cost.
void BM_PageOf20ResourcesHttpClientDirect(benchmark::State& state) {
  auto& site = setup();
  std::atomic<bool> failed{false};
  const auto load_page = [&] {
    fetch_all(kBrowserConnections, [&](std::size_t, std::size_t resource) {
      auto client = site.client();
      auto response = client->get("/r" + std::to_string(resource));
      std::size_t size = 0;
      for (auto piece = response->read(65536); !piece.empty(); piece = response->read(65536)) size += piece.size();
      if (response->status() != 200 || size != kResourceSize) failed = true;
    });
  };
  load_page();
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = Clock::now();
    load_page();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    site.drain_logs();
  }
  if (failed) state.SkipWithError("a resource did not arrive whole");
  state.counters["page_median_ms"] = median(times);
  state.counters["page_best_ms"] = *std::min_element(times.begin(), times.end());
}
BENCHMARK(BM_PageOf20ResourcesHttpClientDirect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One resource at a time on one kept browser connection, and the same by HttpClient: the
// proxy's own share of a request's time.
void BM_OneResourceThroughProxy(benchmark::State& state) {
  auto& site = setup();
  TcpHttpConnection browser(site.proxy_port);
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = Clock::now();
    browser.send(site.request("/r0"));
    if (browser.receive().body.size() != kResourceSize) state.SkipWithError("short resource");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  site.drain_logs();
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_OneResourceThroughProxy)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_OneResourceHttpClientDirect(benchmark::State& state) {
  auto& site = setup();
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto client = site.client();
    auto response = client->get("/r0");
    std::size_t size = 0;
    for (auto piece = response->read(65536); !piece.empty(); piece = response->read(65536)) size += piece.size();
    if (size != kResourceSize) state.SkipWithError("short resource");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  site.drain_logs();
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_OneResourceHttpClientDirect)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// Each iteration downloads the large file both ways, one after the other.
void BM_LargeDownloadProxyVersusHttpClient(benchmark::State& state) {
  auto& site = setup();
  std::vector<double> direct_rates;
  std::vector<double> proxy_rates;
  for (auto _ : state) {
    auto started = Clock::now();
    {
      auto client = site.client();
      auto response = client->get("/large");
      std::size_t size = 0;
      for (auto piece = response->read(65536); !piece.empty(); piece = response->read(65536)) size += piece.size();
      if (size != kLargeSize) state.SkipWithError("short direct download");
    }
    direct_rates.push_back(kLargeSize / 1e6 / std::chrono::duration<double>(Clock::now() - started).count());
    started = Clock::now();
    {
      TcpHttpConnection browser(site.proxy_port);
      browser.send(site.request("/large"));
      if (browser.receive().body.size() != kLargeSize) state.SkipWithError("short download through the proxy");
    }
    proxy_rates.push_back(kLargeSize / 1e6 / std::chrono::duration<double>(Clock::now() - started).count());
    site.drain_logs();
  }
  state.counters["direct_MB_per_s"] = median(direct_rates);
  state.counters["proxy_MB_per_s"] = median(proxy_rates);
  state.counters["proxy_percent_of_direct"] = 100.0 * median(proxy_rates) / median(direct_rates);
}
BENCHMARK(BM_LargeDownloadProxyVersusHttpClient)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 100 browser connections each ask for the large file and then read nothing: the proxy's memory
// must stay bounded per connection (its streams' fixed buffers and the links' windows), and a
// fresh request must still be answered meanwhile.
void BM_ProxyMemoryWith100StalledBrowsers(benchmark::State& state) {
  auto& site = setup();
  for (auto _ : state) {
    site.restart_proxy();
    {
      TcpHttpConnection warm(site.proxy_port);
      warm.send(site.request("/r0"));
      warm.receive();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto idle_kib = status_figure(site.proxy_pid(), "VmRSS");
    const auto idle_threads = status_figure(site.proxy_pid(), "Threads");
    std::vector<std::unique_ptr<TcpHttpConnection>> browsers;
    for (std::size_t i = 0; i < kSlowBrowsers; ++i) {
      browsers.push_back(std::make_unique<TcpHttpConnection>(site.proxy_port));
      browsers.back()->send(site.request("/large"));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // every transfer runs into its stall
    const auto stalled_kib = status_figure(site.proxy_pid(), "VmRSS");
    const auto stalled_threads = status_figure(site.proxy_pid(), "Threads");
    const auto started = Clock::now();
    {
      TcpHttpConnection another(site.proxy_port);
      another.send(site.request("/r1"));
      if (another.receive().status != 200) state.SkipWithError("no answer while 100 browsers stall");
    }
    state.counters["fresh_request_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    state.counters["proxy_idle_threads"] = static_cast<double>(idle_threads);
    state.counters["proxy_100_stalled_threads"] = static_cast<double>(stalled_threads);
    state.counters["proxy_idle_RSS_MiB"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["proxy_100_stalled_RSS_MiB"] = static_cast<double>(stalled_kib) / 1024.0;
    state.counters["per_stalled_connection_KiB"] =
        static_cast<double>(stalled_kib - std::min(stalled_kib, idle_kib)) / kSlowBrowsers;
    state.counters["proxy_peak_VmHWM_MiB"] = static_cast<double>(status_figure(site.proxy_pid(), "VmHWM")) / 1024.0;
    browsers.clear();
    site.drain_logs();
  }
}
BENCHMARK(BM_ProxyMemoryWith100StalledBrowsers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
