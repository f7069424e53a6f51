// HTTP on links as slow as a radio: how long a page, a file or a page's few resources take on a
// shaped link (bit rate per direction, one-way latency, optional loss of whole frames), beside
// the air-time floor (body bytes x 8 / bit rate, plus a round trip each for the path, the link and
// every request). Each row runs over fresh stacks with no path known, as a user's first visit:
//   library    HttpServer and HttpClient (default pool) in this process, over an in-memory link
//   client     meshlark-server --root and one meshlark-client process per file, joined by a relay
//   proxy      meshlark-server --root and meshlark-proxy, the files fetched through the proxy on
//              one TCP connection
//   reference  the reference stack's HTTP peers (tests/interop/http_peer.py), one link a request,
//              when RNS_REFERENCE_PATH is set
// The relay (slow_relay.h) passes whole HDLC frames between two TCPClientInterfaces whose configs
// carry the link's bitrate. Every body is incompressible. An answer that arrives short, or an
// exchange that fails, is shown as such instead of a time, and the program exits with status 1.
// The "paths" column counts the path requests the library's client sent, and how many round trips
// of the hop passed from the first to the path's arrival: one request a round trip is the rule.
//
//   bench_slow_links [--quick] [--loss P] [--serial] [--only library,client,proxy,reference]
//     --quick: one fast profile (50 kbit/s, 0.1 s), for a smoke run of a few seconds
//     --loss P: lose that share of frames (0.05 for 5 %)
//     --serial: one variant at a time (by default a row's variants run at once, each on a link
//               of its own, so the table takes the time of its slowest column)
//   bench_slow_links --relay BITRATE LATENCY_MS [LOSS [half]]
//     a relay on its own: prints "server port N" and "client port M" (the ports the two stacks'
//     TCPClientInterfaces connect to), then relays until killed
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meshlark/log_lines.h"
#include "meshlark/meshlark.h"
#include "rns/interfaces/memory_interface.h"
#include "slow_relay.h"
#include "support/child_process.h"
#include "support/http_stacks.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/stacks.h"
#include "support/tcp_http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr int kHttpPort = 80;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Profile {
  std::uint64_t bitrate;
  std::chrono::milliseconds latency;
  std::string name() const {
    std::ostringstream text;
    text << (bitrate >= 10'000 ? std::to_string(bitrate / 1000) + " kbit/s" : std::to_string(bitrate) + " bit/s")
         << " " << latency.count() / 1000.0 << " s";
    return text.str();
  }
};

struct Workload {
  std::string name;
  std::vector<std::size_t> sizes;  // the bodies fetched one after another, through one client
};

struct Row {
  Profile profile;
  Workload workload;
};

struct Settings {
  std::vector<Row> rows;
  double loss = 0;
  bool serial = false;
  std::vector<std::string> variants{"library", "client", "proxy", "reference"};
};

const Workload kPage{"200 B page", {200}};
const Workload kTenKib{"10 KiB", {10 * 1024}};
const Workload kHundredKib{"100 KiB", {100 * 1024}};
const Workload kFiveResources{"5 x 1 KiB", {1024, 1024, 1024, 1024, 1024}};

std::vector<Row> table_rows() {
  const Profile lora{1200, 500ms};
  const Profile packet_radio{9600, 250ms};
  const Profile fast_radio{50'000, 100ms};
  return {{lora, kPage},           {lora, kTenKib},         {lora, kFiveResources},
          {packet_radio, kTenKib}, {packet_radio, kHundredKib}, {packet_radio, kFiveResources},
          {fast_radio, kHundredKib}};
}

std::vector<Row> quick_rows() {
  const Profile fast_radio{50'000, 100ms};
  return {{fast_radio, kPage}, {fast_radio, kTenKib}, {fast_radio, kFiveResources}};
}

// The air time of the bodies, and a round trip each for the path, the link and every request.
double floor_seconds(const Row& row) {
  std::size_t bytes = 0;
  for (auto size : row.workload.sizes) bytes += size;
  const double round_trip = 2.0 * std::chrono::duration<double>(row.profile.latency).count();
  return static_cast<double>(bytes) * 8.0 / static_cast<double>(row.profile.bitrate) +
         static_cast<double>(2 + row.workload.sizes.size()) * round_trip;
}

// A time, or why there is none.
struct Outcome {
  std::optional<double> seconds;
  std::string failure;  // "-" where the variant does not apply
  std::string note;     // what else the run counted
  static Outcome failed(std::string why) { return {std::nullopt, std::move(why)}; }
  static Outcome not_applicable() { return failed("-"); }
  bool ok() const { return seconds || failure == "-"; }
  std::string text() const {
    if (!seconds) return failure;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f s", *seconds);
    return figure;
  }
};

// Path requests the client sent before the path came, against the hop's round trips meanwhile.
class PathRequestCount {
 public:
  explicit PathRequestCount(const Profile& profile) : _profile(profile) {}
  // Counts the requests in the frames the client's end of the link sends.
  void watch(RNS::MemoryInterface& client_end) {
    client_end.set_observer([this](RNS::ByteView frame) {
      std::lock_guard lock(_mutex);
      if (testing_support::is_path_request(frame)) {
        if (_requests++ == 0) _first = Clock::now();
      } else if (_requests > 0 && !_path_known) {
        _path_known = Clock::now();  // the link request leaves as soon as the path came
      }
    });
  }
  // "<requests> in <round trips> RTT": the requests sent, and the hop's round trips from the
  // first to the path's arrival.
  std::string text() const {
    std::lock_guard lock(_mutex);
    if (_requests == 0 || !_path_known) return std::to_string(_requests);
    // A round trip of the hop: a request out and an announce back, latency and air time both ways.
    const double latency = std::chrono::duration<double>(_profile.latency).count();
    const double round_trip = 2 * latency + (kRequestBytes + kAnnounceBytes) * 8.0 / static_cast<double>(_profile.bitrate);
    const double waited = std::chrono::duration<double>(*_path_known - _first).count();
    char figure[48];
    std::snprintf(figure, sizeof figure, "%d in %.1f RTT", _requests, waited / round_trip);
    return figure;
  }

 private:
  static constexpr double kRequestBytes = 51;   // a path request's frame
  static constexpr double kAnnounceBytes = 170;  // the announce that answers it
  Profile _profile;
  mutable std::mutex _mutex;
  int _requests = 0;
  Clock::time_point _first;
  std::optional<Clock::time_point> _path_known;
};

// Checks a body that arrived against the size asked for.
std::optional<std::string> short_body(std::size_t got, std::size_t wanted) {
  if (got == wanted) return std::nullopt;
  return "cut: " + std::to_string(got) + "/" + std::to_string(wanted) + " B";
}

// Deterministic incompressible bytes.
meshlark::Bytes pattern(std::size_t size, std::uint64_t seed) {
  meshlark::Bytes bytes(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

// A body read as it is sent, of a length known beforehand, as a file's.
class PatternSource final : public meshlark::Reader {
 public:
  explicit PatternSource(std::size_t size) : _bytes(pattern(size, size)) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t count = std::min(_bytes.size() - _offset, size < 0 ? _bytes.size() : static_cast<std::size_t>(size));
    meshlark::Bytes piece(_bytes.begin() + static_cast<std::ptrdiff_t>(_offset),
                          _bytes.begin() + static_cast<std::ptrdiff_t>(_offset + count));
    _offset += count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _bytes.size(); }

 private:
  meshlark::Bytes _bytes;
  std::size_t _offset = 0;
};

std::string body_path(std::size_t size) { return "/b/" + std::to_string(size); }

// ---------------------------------------------------------------------------------------------
// library: both stacks in this process

Outcome run_library(const Row& row, double loss) {
  TempDir dir;
  testing_support::TestStack server_stack;
  testing_support::TestStack client_stack;
  meshlark::HttpServer server(kHttpPort, meshlark::HttpServer::Options{.identity_path = (dir / "server").string(),
                                                                        .stack = server_stack.reticulum.get()});
  server.add_handler("/b/{size:int}", [](meshlark::RequestIO&, meshlark::Response& response,
                                         const meshlark::PathParams& params) {
    response.body(std::make_shared<PatternSource>(static_cast<std::size_t>(std::get<std::int64_t>(params.at("size")))));
  });
  server.start();  // its announce reaches nobody: the client asks for the path
  PathRequestCount path_requests(row.profile);
  auto ends = RNS::connect_in_memory(*server_stack, *client_stack,
                         testing_support::shaped({.bitrate = row.profile.bitrate,
                                                  .latency = row.profile.latency,
                                                  .loss = loss,
                                                  .seed = static_cast<std::uint32_t>(row.profile.bitrate)}));
  path_requests.watch(*ends.second);
  const auto start = Clock::now();
  std::string paths;
  try {
    meshlark::HttpClient client(*server.destination_hash(), kHttpPort,
                                meshlark::HttpClient::Options{.identity_path = (dir / "client").string(),
                                                              .stack = client_stack.reticulum.get()});
    client.connect();
    paths = path_requests.text();
    for (auto size : row.workload.sizes) {
      auto response = client.get(body_path(size));
      if (response->status() != 200) return Outcome::failed("status " + std::to_string(response->status()));
      std::size_t got = 0;
      try {
        got = response->readall().size();
      } catch (const std::exception& error) {
        return Outcome::failed(std::string("cut (") + error.what() + ")");
      }
      if (auto cut = short_body(got, size)) return Outcome::failed(*cut);
    }
  } catch (const std::exception& error) {
    return Outcome::failed(std::string("failed: ") + error.what());
  }
  return {seconds_since(start), {}, paths};
}

// ---------------------------------------------------------------------------------------------
// Processes joined by a relay

// A shaped relay and the config directories of the two stacks it joins, each with a
// TCPClientInterface that carries the link's bitrate.
struct RelayedLink {
  RelayedLink(const Row& row, double loss)
      : relay({.bitrate = row.profile.bitrate,
               .latency = row.profile.latency,
               .loss = loss,
               .seed = static_cast<std::uint32_t>(row.profile.bitrate)}) {
    testing_support::write_tcp_client_config(server_dir, relay.port(slow_bench::ShapedRelay::server), 2,
                                             row.profile.bitrate);
    testing_support::write_tcp_client_config(client_dir, relay.port(slow_bench::ShapedRelay::client), 2,
                                             row.profile.bitrate);
  }
  slow_bench::ShapedRelay relay;
  TempDir server_dir;
  TempDir client_dir;
};

// The files the meshlark server serves: /b/<size> for each size asked for.
void write_files(const TempDir& files, const Workload& workload) {
  std::filesystem::create_directories(files / "b");
  for (auto size : workload.sizes) {
    const auto bytes = pattern(size, size);
    std::ofstream(files / "b" / std::to_string(size), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// meshlark-server --root on the server's side of the link; its destination hash.
struct MeshlarkServer {
  MeshlarkServer(const RelayedLink& link, const Workload& workload) {
    write_files(files, workload);
    process.emplace(MESHLARK_SERVER_PATH,
                    std::vector<std::string>{std::to_string(kHttpPort), "--root", files.str(), "--config",
                                             link.server_dir.str(), "--identity", (link.server_dir / "identity").string()});
    const auto hash = process->wait_for_error_line("Destination hash: ", 30s);
    if (!hash) throw std::runtime_error("the server did not start: " + process->errors());
    destination = *hash;
  }
  TempDir files;
  std::optional<ChildProcess> process;
  std::string destination;
};

// Time enough for the slowest row, with loss.
std::chrono::milliseconds run_limit(const Row& row) {
  return std::chrono::milliseconds(static_cast<long>(floor_seconds(row) * 6000.0) + 120'000);
}

Outcome run_client_tool(const Row& row, double loss) {
  if (row.workload.sizes.size() != 1) return Outcome::not_applicable();  // one request a process
  RelayedLink link(row, loss);
  MeshlarkServer server(link, row.workload);
  const std::size_t size = row.workload.sizes.front();
  const auto body = link.client_dir / "body";
  const auto start = Clock::now();
  ChildProcess client(MESHLARK_CLIENT_PATH,
                      {server.destination, std::to_string(kHttpPort), "GET", body_path(size), "--config",
                       link.client_dir.str(), "--identity", (link.client_dir / "identity").string(), "-o", body.string()});
  const auto status = client.wait(run_limit(row));
  const double seconds = seconds_since(start);
  if (!status) return Outcome::failed("no end");
  std::error_code missing;
  const auto got = std::filesystem::file_size(body, missing);
  if (auto cut = short_body(missing ? 0 : got, size)) return Outcome::failed(*cut + " (exit " + std::to_string(*status) + ")");
  if (*status != 0) return Outcome::failed("exit " + std::to_string(*status));
  return {seconds, {}};
}

Outcome run_proxy(const Row& row, double loss) {
  RelayedLink link(row, loss);
  MeshlarkServer server(link, row.workload);
  const int listen_port = testing_support::free_tcp_port();
  ChildProcess proxy(MESHLARK_PROXY_PATH, {"--listen", "127.0.0.1:" + std::to_string(listen_port), "--config",
                                           link.client_dir.str(), "--identity", (link.client_dir / "identity").string()});
  if (!proxy.wait_for_error_line("Proxy listening on ", 30s)) return Outcome::failed("no proxy: " + proxy.errors());
  const auto start = Clock::now();
  testing_support::TcpHttpConnection browser(static_cast<std::uint16_t>(listen_port));
  const std::string host = server.destination + ".rns";
  for (auto size : row.workload.sizes) {
    browser.send("GET http://" + host + body_path(size) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const auto answer = browser.receive("GET", run_limit(row));
    if (answer.status != 200) return Outcome::failed("status " + std::to_string(answer.status) + " " + answer.failure);
    if (auto cut = short_body(answer.body.size(), size)) return Outcome::failed(*cut);
    if (!answer.failure.empty()) return Outcome::failed("cut (" + answer.failure + ")");
  }
  return {seconds_since(start), {}};
}

Outcome run_reference(const Row& row, double loss) {
  const auto python = testing_support::reference_python();
  if (!python) return Outcome::not_applicable();
  const std::string peer = std::string(MESHLARK_SOURCE_DIR) + "/tests/interop/http_peer.py";
  RelayedLink link(row, loss);
  ChildProcess server(python->python, {peer, "serve", "--config", link.server_dir.str()}, python->environment);
  const auto hash = server.wait_for_line("destination ", 60s);
  if (!hash) return Outcome::failed("no reference server: " + server.errors());
  const double limit = std::chrono::duration<double>(run_limit(row)).count();
  ChildProcess client(python->python,
                      {peer, "fetch", "--config", link.client_dir.str(), "--destination", *hash, "--path",
                       "/download/" + std::to_string(row.workload.sizes.front()), "--count",
                       std::to_string(row.workload.sizes.size()), "--timeout", std::to_string(limit)},
                      python->environment);
  const auto elapsed = client.wait_for_line("elapsed ", run_limit(row));
  if (!elapsed) {
    if (!client.wait(1s)) return Outcome::failed("no end");
    const auto output = client.output();
    const auto error = output.find("error ");
    return Outcome::failed(error == std::string::npos ? "failed" : output.substr(error, output.find('\n', error) - error));
  }
  return {std::stod(*elapsed), {}};
}

// ---------------------------------------------------------------------------------------------

using Runner = std::function<Outcome(const Row&, double)>;

const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> all{
      {"library", run_library}, {"client", run_client_tool}, {"proxy", run_proxy}, {"reference", run_reference}};
  return all;
}

Outcome guarded(const Runner& runner, const Row& row, double loss) {
  try {
    return runner(row, loss);
  } catch (const std::exception& error) {
    return Outcome::failed(std::string("failed: ") + error.what());
  }
}

// Prints the table; false when an answer was cut or an exchange failed.
bool run_table(const Settings& settings) {
  bool all_whole = true;
  std::printf("%-16s %-10s", "profile", "workload");
  for (const auto& variant : settings.variants) std::printf(" %16s", variant.c_str());
  std::printf(" %10s %16s\n", "floor", "paths");
  for (const auto& row : settings.rows) {
    std::map<std::string, std::future<Outcome>> running;
    for (const auto& variant : settings.variants) {
      const auto policy = settings.serial ? std::launch::deferred : std::launch::async;
      running[variant] = std::async(policy, guarded, runners().at(variant), row, settings.loss);
    }
    std::printf("%-16s %-10s", row.profile.name().c_str(), row.workload.name.c_str());
    std::string notes;
    for (const auto& variant : settings.variants) {
      const Outcome outcome = running[variant].get();
      all_whole = all_whole && outcome.ok();
      std::printf(" %16s", outcome.text().c_str());
      if (!outcome.note.empty()) notes += outcome.note;
    }
    std::printf(" %8.1f s %16s\n", floor_seconds(row), notes.c_str());
    std::fflush(stdout);
  }
  return all_whole;
}

int run_relay(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_slow_links --relay BITRATE LATENCY_MS [LOSS [half]]\n");
    return 2;
  }
  const slow_bench::RelayShape shape{.bitrate = std::stoull(argv[2]),
                                     .latency = std::chrono::milliseconds(std::stol(argv[3])),
                                     .loss = argc > 4 ? std::stod(argv[4]) : 0.0,
                                     .half_duplex = argc > 5 && std::string(argv[5]) == "half"};
  slow_bench::ShapedRelay relay(shape);
  std::cout << "server port " << relay.port(slow_bench::ShapedRelay::server) << "\nclient port "
            << relay.port(slow_bench::ShapedRelay::client) << std::endl;
  for (;;) std::this_thread::sleep_for(1h);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--relay") return run_relay(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  settings.rows = table_rows();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quick") {
      settings.rows = quick_rows();
    } else if (argument == "--serial") {
      settings.serial = true;
    } else if (argument == "--loss" && i + 1 < argc) {
      settings.loss = std::stod(argv[++i]);
    } else if (argument == "--only" && i + 1 < argc) {
      settings.variants = split(argv[++i]);
      for (const auto& variant : settings.variants) {
        if (!runners().contains(variant)) {
          std::fprintf(stderr, "no variant %s\n", variant.c_str());
          return 2;
        }
      }
    } else {
      std::fprintf(stderr, "usage: bench_slow_links [--quick] [--loss P] [--serial] [--only VARIANT,...]\n");
      return 2;
    }
  }
  if (!testing_support::reference_python()) std::erase(settings.variants, "reference");
  // The in-process server's log lines would break the table.
  meshlark::redirect_lines([](meshlark::LineStream, std::string_view) {});
  std::printf("HTTP over shaped links%s; seconds from a client with no path to the last body byte\n",
              settings.loss > 0 ? (" with " + std::to_string(settings.loss * 100).substr(0, 4) + " % frame loss").c_str()
                                : "");
  return run_table(settings) ? 0 : 1;
}
