// Whole HTTP exchanges between two processes: this program starts itself as the server (--serve)
// and runs HttpClients on its own stack. One run prints one table: sequential exchanges with a new
// link each, the CPU they cost (both processes, all threads), exchanges with 50 concurrent
// clients, 10 MiB downloads over loopback TCP and through a shared instance, the server's CPU per
// MiB, and what 1,000 idle links cost the server; then requests on kept links: sequential
// requests on one link, and the links one HttpClient opens for 500 sequential requests and for a
// page of 20 resources fetched by 4 threads (counted from the server's "Connected: " lines). With
// RNS_REFERENCE_PATH set, the same exchanges run on the reference stack
// (bench/reference/http_reference.py) and fill a second column.
//
//   bench_http_exchange [--quick | --kept]
//     --quick: fewer exchanges and links, for a smoke run
//     --kept: requests on kept links only, over TCP (for profiling the per-request path)
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meshlark/log_lines.h"
#include "meshlark/meshlark.h"
#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

constexpr int kHttpPort = 80;
constexpr std::size_t kTenMebibytes = 10u << 20;
constexpr double kMebibyte = 1024.0 * 1024.0;

struct Settings {
  double sequential_seconds = 3.0;
  double concurrent_seconds = 3.0;
  int concurrent_clients = 50;
  int downloads = 3;
  int idle_links = 1000;
  int kept_requests = 500;
  int page_resources = 20;
  int page_threads = 4;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of a whole process (every thread, user and system), from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of a whole process so far, voluntary or not, summed over the threads alive
// now (one that ended meanwhile is missed, so a figure over a busy stretch is a floor).
double process_switches(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// A figure from /proc/<pid>/status (VmRSS in kiB, Threads).
std::size_t status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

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

// --serve CONFIG IDENTITY LOG: the server side. Prints its destination hash, then serves until
// killed, its log lines going to the file LOG.
int serve(const std::string& config, const std::string& identity, const std::string& log) {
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
  // The log lines are written as the server tool writes them, to a file: the benchmark counts
  // the links from it.
  const int log_file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int nowhere = open("/dev/null", O_WRONLY);
  dup2(log_file, STDOUT_FILENO);
  dup2(nowhere, STDERR_FILENO);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// How the client reaches the server process: over loopback TCP, or as a local client of the
// shared instance the server process runs.
enum class Path { tcp, shared_instance };

// Server and client keep their own config directories, so they share the instance's control
// key through the config, as programs with separate directories must.
void write_shared_instance_config(const TempDir& dir, const std::string& instance, const std::string& rpc_key) {
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance
                                << "\n  rpc_key = " << rpc_key << "\n[logging]\n  loglevel = 2\n[interfaces]\n";
}

std::string random_hex_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 32; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(device() & 0xFF));
    key += digits;
  }
  return key;
}

// The server as a child process of this program.
class ServerProcess {
 public:
  explicit ServerProcess(Path path)
      : _path(path),
        _tcp_port(testing_support::free_tcp_port()),
        _instance("meshlark-bench-" + std::to_string(getpid()) + "-" + std::to_string(_tcp_port)),
        _rpc_key(random_hex_key()) {
    if (path == Path::tcp) {
      testing_support::write_tcp_server_config(_dir, _tcp_port);
    } else {
      write_shared_instance_config(_dir, _instance, _rpc_key);
    }
    _process.emplace(std::filesystem::read_symlink("/proc/self/exe").string(),
                     std::vector<std::string>{"--serve", _dir.str(), (_dir / "identity").string(),
                                              (_dir / "log").string()});
    const auto hash = _process->wait_for_line("destination ", std::chrono::seconds(20));
    if (!hash) throw std::runtime_error("the server did not start: " + _process->errors());
    _destination = *hash;
  }

  Path path() const { return _path; }
  int tcp_port() const { return _tcp_port; }
  const std::string& instance() const { return _instance; }
  const std::string& rpc_key() const { return _rpc_key; }
  const std::string& destination() const { return _destination; }
  pid_t pid() const { return _process->pid(); }
  // Links the server has logged as connected so far.
  std::size_t links_connected() const {
    std::ifstream log(_dir / "log");
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find("Connected: ") != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  TempDir _dir;
  Path _path;
  int _tcp_port;
  std::string _instance;
  std::string _rpc_key;
  std::optional<testing_support::ChildProcess> _process;
  std::string _destination;
};

// The client side: a stack of its own joined to a server process.
struct ClientSide {
  explicit ClientSide(const ServerProcess& server) : destination(server.destination()) {
    if (server.path() == Path::tcp) {
      testing_support::write_tcp_client_config(dir, server.tcp_port());
    } else {
      write_shared_instance_config(dir, server.instance(), server.rpc_key());
    }
    stack = meshlark::reticulum::start_stack(dir.str(), meshlark::reticulum::LOG_WARNING);
  }
  // A client that opens a new link for each request (the exchanges of the first table).
  std::unique_ptr<meshlark::HttpClient> client() const { return pooled_client(0); }
  // A client that keeps up to `pool_size` links.
  std::unique_ptr<meshlark::HttpClient> pooled_client(std::size_t pool_size = 4) const {
    return std::make_unique<meshlark::HttpClient>(
        std::string_view(destination), kHttpPort,
        meshlark::HttpClient::Options{
            .identity_path = (dir / "identity").string(), .pool_size = pool_size, .stack = stack.get()});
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

void fetch_hello(meshlark::HttpClient& client, const std::string& path = "/") {
  auto response = client.get(path);
  if (response->status() != 200 || drain(*response) != 12) throw std::runtime_error("wrong answer");
}

using Figures = std::map<std::string, double>;

// Sequential exchanges, a new link each (the server answers one request per link), and the CPU
// both processes spend on them.
// Sequential requests on one client for a while: how many, how long, and the CPU both
// processes spent meanwhile.
struct TimedRun {
  int count = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double switches = 0;
};

TimedRun fetch_for(meshlark::HttpClient& client, const ServerProcess& server, double seconds) {
  const double client_cpu = process_cpu_seconds(getpid());
  const double server_cpu = process_cpu_seconds(server.pid());
  const double switches = process_switches(getpid()) + process_switches(server.pid());
  const auto start = Clock::now();
  TimedRun run;
  while (seconds_since(start) < seconds) {
    fetch_hello(client);
    ++run.count;
  }
  run.seconds = seconds_since(start);
  run.cpu_seconds = process_cpu_seconds(getpid()) - client_cpu + process_cpu_seconds(server.pid()) - server_cpu;
  run.switches = process_switches(getpid()) + process_switches(server.pid()) - switches;
  return run;
}

void sequential(const ServerProcess& server, const ClientSide& side, const Settings& settings, Figures& out) {
  auto client = side.client();
  for (int i = 0; i < 20; ++i) fetch_hello(*client);  // paths, identities and threads in place
  const TimedRun run = fetch_for(*client, server, settings.sequential_seconds);
  out["sequential"] = run.count / run.seconds;
  out["cpu_per_exchange"] = run.cpu_seconds / run.count * 1000.0;
  out["switches_per_exchange"] = run.switches / run.count;
}

void concurrent(const ClientSide& side, const Settings& settings, Figures& out) {
  std::atomic<int> count{0};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<meshlark::HttpClient>> clients;
  for (int i = 0; i < settings.concurrent_clients; ++i) clients.push_back(side.client());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, target = client.get()] {
      while (seconds_since(start) < settings.concurrent_seconds) {
        try {
          fetch_hello(*target);
          ++count;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  out["concurrent"] = count / seconds_since(start);
  if (failures > 0) std::fprintf(stderr, "concurrent clients: %d exchanges failed\n", failures.load());
}

// Median throughput of 10 MiB downloads, and the server's CPU per MiB.
void downloads(const ServerProcess& server, const ClientSide& side, const Settings& settings, const std::string& key,
               Figures& out) {
  std::vector<double> rates;
  std::vector<double> server_cpu;
  for (int i = 0; i < settings.downloads; ++i) {
    auto client = side.client();
    const double cpu_before = process_cpu_seconds(server.pid());
    const auto start = Clock::now();
    auto response = client->get("/download/" + std::to_string(kTenMebibytes));
    if (response->status() != 200 || drain(*response) != kTenMebibytes) throw std::runtime_error("short download");
    rates.push_back(static_cast<double>(kTenMebibytes) / seconds_since(start) / 1e6);
    server_cpu.push_back((process_cpu_seconds(server.pid()) - cpu_before) * 1000.0 / (kTenMebibytes / kMebibyte));
  }
  out[key] = median(rates);
  if (server.path() == Path::tcp) out["server_cpu_per_mib"] = median(server_cpu);
}

void uploads(const ClientSide& side, const Settings& settings, Figures& out) {
  std::vector<double> rates;
  for (int i = 0; i < settings.downloads; ++i) {
    auto client = side.client();
    const auto start = Clock::now();
    auto response = client->post("/upload", std::make_shared<PatternSource>(kTenMebibytes));
    if (response->status() != 200 || drain(*response) == 0) throw std::runtime_error("upload failed");
    rates.push_back(static_cast<double>(kTenMebibytes) / seconds_since(start) / 1e6);
  }
  out["upload_tcp"] = median(rates);
}

// A fresh server, so that its memory is that of the open links, not of earlier transfers.
void idle_links(const Settings& settings, Figures& out) {
  ServerProcess server(Path::tcp);
  ClientSide side(server);
  fetch_hello(*side.client());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double rss_before = static_cast<double>(status_field(server.pid(), "VmRSS"));
  std::vector<std::unique_ptr<meshlark::HttpClient>> clients;
  for (int i = 0; i < settings.idle_links; ++i) {
    clients.push_back(side.client());
    clients.back()->connect();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every link's state in place
  const double rss_after = static_cast<double>(status_field(server.pid(), "VmRSS"));
  out["idle_threads"] = static_cast<double>(status_field(server.pid(), "Threads"));
  out["idle_rss"] = rss_after / 1024.0;
  out["idle_per_link"] = (rss_after - rss_before) / settings.idle_links;
}

// Requests on kept links: sequential requests on one link, and the links one HttpClient opens
// for many sequential requests and for a page fetched by several threads.
void kept_links(const ServerProcess& server, const ClientSide& side, const Settings& settings, Figures& out) {
  {
    auto client = side.pooled_client();
    fetch_hello(*client);  // the link, and the paths and threads, in place
    const std::size_t links_before = server.links_connected();
    const TimedRun run = fetch_for(*client, server, settings.sequential_seconds);
    const double count = run.count;
    out["kept_sequential"] = count / run.seconds;
    out["kept_cpu"] = run.cpu_seconds / count * 1e6;
    out["kept_switches"] = run.switches / count;
    // The server ends a link after its most requests per link: a new link now and then is the
    // terms working, not the pool failing.
    out["kept_new_links"] = static_cast<double>(server.links_connected() - links_before) * 1000.0 / count;
  }
  {
    const std::size_t links_before = server.links_connected();
    auto client = side.pooled_client();
    for (int i = 0; i < settings.kept_requests; ++i) fetch_hello(*client);
    out["kept_links_sequential"] = static_cast<double>(server.links_connected() - links_before);
  }
  {
    const std::size_t links_before = server.links_connected();
    auto client = side.pooled_client();
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < settings.page_threads; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < settings.page_resources; i = next++) fetch_hello(*client, "/resource/" + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
    out["page_ms"] = seconds_since(start) * 1000.0;
    out["page_links"] = static_cast<double>(server.links_connected() - links_before);
  }
}

Figures measure_kept(const Settings& settings) {
  Figures figures;
  ServerProcess server(Path::tcp);
  ClientSide side(server);
  kept_links(server, side, settings, figures);
  return figures;
}

Figures measure(const Settings& settings) {
  Figures figures;
  {
    ServerProcess server(Path::tcp);
    ClientSide side(server);
    sequential(server, side, settings, figures);
    concurrent(side, settings, figures);
    downloads(server, side, settings, "download_tcp", figures);
    uploads(side, settings, figures);
    kept_links(server, side, settings, figures);
  }
  {
    ServerProcess server(Path::shared_instance);
    ClientSide side(server);
    downloads(server, side, settings, "download_shared", figures);
  }
  idle_links(settings, figures);
  return figures;
}

// The reference's figures: its script prints "row <key> <value>" lines.
Figures measure_reference(const Settings& settings) {
  Figures figures;
  const char* reference = std::getenv("RNS_REFERENCE_PATH");
  if (reference == nullptr) return figures;
  const std::string script = std::string(MESHLARK_SOURCE_DIR) + "/bench/reference/http_reference.py";
  // The reference moves bulk data far slower (its writer sends 423 bytes per message whatever
  // the link's MTU): its throughput is taken on 64 KiB, which already takes it many seconds.
  testing_support::ChildProcess process(
      "/usr/bin/python3",
      {script, "--seconds", std::to_string(settings.sequential_seconds), "--links", std::to_string(settings.idle_links),
       "--size", std::to_string(64u << 10)},
      {{"RNS_REFERENCE_PATH", reference}});
  while (auto line = process.read_line(std::chrono::minutes(10))) {
    std::istringstream row(*line);
    std::string tag, key;
    double value = 0;
    if (row >> tag >> key >> value && tag == "row") figures[key] = value;
  }
  if (figures.empty()) std::fprintf(stderr, "the reference gave no figures: %s\n", process.errors().c_str());
  return figures;
}

void print(const Figures& ours, const Figures& reference, const Settings& settings) {
  struct Row {
    std::string key;
    std::string label;
    const char* format;
  };
  const std::vector<Row> rows = {
      {"sequential", "sequential exchanges/s, new link each, TCP", "%.0f"},
      {"cpu_per_exchange", "CPU per exchange, client + server, ms", "%.2f"},
      {"switches_per_exchange", "context switches per exchange, client + server", "%.0f"},
      {"concurrent", "exchanges/s with " + std::to_string(settings.concurrent_clients) + " concurrent clients", "%.0f"},
      {"download_tcp", "10 MiB download over TCP, MB/s (reference: 64 KiB)", "%.1f"},
      {"upload_tcp", "10 MiB upload over TCP, MB/s (reference: 64 KiB)", "%.1f"},
      {"download_shared", "10 MiB download, shared instance, MB/s (ref.: 64 KiB)", "%.1f"},
      {"server_cpu_per_mib", "server CPU per MiB over TCP, ms", "%.1f"},
      {"idle_threads", std::to_string(settings.idle_links) + " idle links: server threads", "%.0f"},
      {"idle_rss", std::to_string(settings.idle_links) + " idle links: server RSS, MiB", "%.1f"},
      {"idle_per_link", "memory per idle link (server), KiB", "%.1f"},
      {"kept_sequential", "sequential requests/s on one kept link, TCP", "%.0f"},
      {"kept_cpu", "  the same: CPU per request, client + server, us", "%.0f"},
      {"kept_switches", "  the same: context switches per request", "%.1f"},
      {"kept_new_links", "  the same: links opened per 1000 requests", "%.2f"},
      {"kept_links_sequential", std::to_string(settings.kept_requests) + " sequential gets, one HttpClient: links opened",
       "%.0f"},
      {"page_links", std::to_string(settings.page_resources) + "-resource page, " + std::to_string(settings.page_threads) +
                         " threads, one HttpClient: links", "%.0f"},
      {"page_ms", "  the same page: milliseconds", "%.1f"},
  };
  const auto cell = [](const Figures& figures, const Row& row) {
    const auto found = figures.find(row.key);
    if (found == figures.end()) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, row.format, found->second);
    return std::string(text);
  };
  std::printf("%-56s %10s %10s\n", "measure", "meshlark", "reference");
  for (const auto& row : rows) {
    std::printf("%-56s %10s %10s\n", row.label.c_str(), cell(ours, row).c_str(), cell(reference, row).c_str());
  }
  if (reference.empty()) std::printf("(reference column: with RNS_REFERENCE_PATH set)\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3], argv[4]);
  Settings settings;
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "--quick") {
    settings = {0.5, 0.5, 10, 1, 50, 50, 20, 4};
  } else if (argc != 1 && mode != "--kept") {
    std::fprintf(stderr, "usage: %s [--quick | --kept]\n", argv[0]);
    return 2;
  }
  try {
    const Figures ours = mode == "--kept" ? measure_kept(settings) : measure(settings);
    if (mode == "--kept" || std::getenv("RNS_REFERENCE_PATH") == nullptr) {
      print(ours, {}, settings);
      return 0;
    }
    print(ours, {}, settings);  // ours first: the reference takes minutes
    std::printf("\n");
    std::fflush(stdout);
    print(ours, measure_reference(settings), settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_http_exchange: %s\n", error.what());
    return 1;
  }
  return 0;
}
