// End-to-end figures of the stack: link establishments per second (in memory, over loopback
// TCP, and between two local clients of a shared instance), one-way buffer throughput with the
// CPU it costs, and the memory an idle link holds. A harness printing figures, not a
// microbenchmark: each run takes seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system time of the whole process, all threads included. Both stacks run in this
// process, so this covers both ends of a link.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A figure of /proc/self/status (VmRSS in kiB, Threads).
long status_field(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The rfind test at position 0 is a prefix match. stol skips the spaces after the colon and
    // stops at the unit, so "VmRSS:   123456 kB" gives 123456. A missing file or field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

long resident_kib() { return status_field("VmRSS"); }

// A fresh temporary directory per stack, whose path mkdtemp fills in by replacing XXXXXX in place.
// The destructor removes it along with all its contents.
struct ConfigDir {
  ConfigDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ConfigDir() { std::filesystem::remove_all(path); }
  void write(const std::string& text) const { std::ofstream(path / "config") << text; }
  std::filesystem::path path;
};

// With config_interfaces, the stack runs as its config file says; otherwise it is a bare,
// standalone stack joined to others by hand.
std::unique_ptr<RNS::Reticulum> stack(const ConfigDir& dir, bool config_interfaces) {
  RNS::Reticulum::Options options;
  options.configdir = dir.path.string();
  options.use_config_interfaces = config_interfaces;
  // Only bare stacks force sharing off; stacks driven by a config take that setting from the file.
  if (!config_interfaces) options.share_instance = false;
  options.make_default = false;
  // BENCH_LOGLEVEL overrides the level. atoi turns a non-numeric value into 0.
  options.loglevel = std::getenv("BENCH_LOGLEVEL") ? std::atoi(std::getenv("BENCH_LOGLEVEL")) : RNS::LOG_ERROR;
  return std::make_unique<RNS::Reticulum>(options);
}

std::string standalone_tcp(const std::string& interface) {
  // Turns instance sharing off, so each TCP stack in this process runs as its own instance and
  // reaches the other only through the listed interface.
  return "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 1\n[interfaces]\n" + interface;
}

int free_port() {
  // Port 0 would do for the listener, but the client's config needs the number up front.
  static int next = 45000 + static_cast<int>(getpid() % 2000) * 5;
  return next++;
}

// A server stack's destination that accepts links, reads stream 0 to its end and counts bytes.
// Shared with the callbacks, which may outlive the measurement that made it.
struct Server : std::enable_shared_from_this<Server> {
  static std::shared_ptr<Server> make(RNS::Reticulum& reticulum, const std::string& aspect) {
    auto server = std::make_shared<Server>(reticulum, aspect);
    // The callback captures only a weak_ptr. The Server owns the destination that holds this
    // callback, so a strong capture would keep the Server alive forever.
    server->destination.set_link_established_callback([weak = std::weak_ptr(server)](RNS::Link link) {
      auto self = weak.lock();
      if (!self) return;
      auto channel = link.get_channel();
      std::lock_guard lock(self->mutex);
      // The reader's callback has to read from the reader, which does not exist until
      // create_reader returns. The shared slot is filled right after creation and is seen from
      // inside the callback.
      auto slot = std::make_shared<std::shared_ptr<RNS::RawChannelReader>>();
      *slot = RNS::Buffer::create_reader(0, channel, [weak, slot](std::size_t ready) {
        auto target = weak.lock();
        if (!target) return;
        // A ready count of 0 is taken as the end of the stream. It wakes throughput(), which is
        // waiting on finished.
        if (ready == 0) {
          std::lock_guard done_lock(target->mutex);
          target->finished = true;
          target->changed.notify_all();
          return;
        }
        target->received += (*slot)->read(ready).size();
      });
      // Keeping each reader and link here holds them alive for as long as the Server lives.
      self->readers.push_back(slot);
      self->links.push_back(link);
    });
    return server;
  }
  Server(RNS::Reticulum& reticulum, const std::string& aspect)
      : destination(reticulum, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "bench", {aspect}) {}
  RNS::Destination destination;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<std::shared_ptr<RNS::RawChannelReader>>> readers;
  std::vector<RNS::Link> links;
  std::size_t received = 0;
  bool finished = false;
};

RNS::Destination outbound(RNS::Reticulum& client, const RNS::Destination& inbound, const std::string& aspect) {
  // Waits up to 10 s for a path to the server's destination. recall then returns the identity
  // learned from it, which the outbound destination needs.
  if (!RNS::Transport::await_path(client, inbound.hash(), 10)) throw std::runtime_error("no path");
  return RNS::Destination(client, RNS::Identity::recall(client, inbound.hash()), RNS::Destination::OUT,
                          RNS::Destination::SINGLE, "bench", {aspect});
}

RNS::Link open_link(const RNS::Destination& destination) {
  auto established = std::make_shared<std::promise<void>>();
  // The promise is shared so the callback stays valid even if it fires after this function has
  // returned or thrown.
  RNS::Link link(destination, [established](RNS::Link) { established->set_value(); });
  if (established->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("link did not come up");
  }
  return link;
}

// Links opened one after another, and with many establishments in flight at once.
void establishments(const char* label, RNS::Reticulum& server_stack, RNS::Reticulum& client_stack, int count) {
  auto server = Server::make(server_stack, "establish");
  auto destination = outbound(client_stack, server->destination, "establish");
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) open_link(destination).teardown();
  double sequential = count / seconds_since(start);

  // Links open in batches of 32. Each batch is fully requested before any wait, so its handshakes
  // overlap.
  constexpr int kInFlight = 32;
  start = Clock::now();
  for (int done = 0; done < count; done += kInFlight) {
    std::vector<std::shared_ptr<std::promise<void>>> promises;
    std::vector<RNS::Link> links;
    for (int i = 0; i < kInFlight; ++i) {
      auto up = std::make_shared<std::promise<void>>();
      promises.push_back(up);
      links.emplace_back(destination, [up](RNS::Link) { up->set_value(); });
    }
    for (auto& up : promises) {
      if (up->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("link did not come up");
      }
    }
    // Every link of a batch is torn down before the next batch starts.
    for (auto& link : links) link.teardown();
  }
  double parallel = count / seconds_since(start);
  std::printf("%-44s %8.0f links/s one at a time, %6.0f links/s with %d in flight\n", label, sequential, parallel,
              kInFlight);
  std::fflush(stdout);
}

void throughput(const char* label, RNS::Reticulum& server_stack, RNS::Reticulum& client_stack, std::size_t bytes) {
  auto server = Server::make(server_stack, "throughput");
  auto link = open_link(outbound(client_stack, server->destination, "throughput"));
  auto writer = RNS::Buffer::create_writer(0, link.get_channel());
  RNS::Bytes chunk(256 * 1024);
  // A xorshift64 generator fills the chunk with varied bytes. Its seed must be nonzero, because a
  // zero state stays zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& byte : chunk) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state);
  }
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  // Whole 256 KiB chunks are written until sent reaches bytes. main passes a multiple of 1 MiB, so
  // the total comes out exact.
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) writer->write(chunk);
  // Closing the stream is what gives the server's reader a ready count of 0, which sets finished.
  writer->close();
  {
    std::unique_lock lock(server->mutex);
    // Waits up to 120 s for the server to reach the end of the stream.
    server->changed.wait_for(lock, std::chrono::seconds(120), [&] { return server->finished; });
  }
  double elapsed = seconds_since(start);
  double cpu = cpu_seconds() - cpu_start;
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // The rate is in decimal MB (1e6 bytes), while the CPU cost is per binary MiB.
  std::printf("%-44s %8.1f MB/s one way, %.4f CPU s per MiB (both ends), link MTU %zu\n", label,
              static_cast<double>(bytes) / elapsed / 1e6, cpu / mib, link.mtu());
  link.teardown();
}

void idle_links(int count) {
  ConfigDir server_dir;
  ConfigDir client_dir;
  auto server_stack = stack(server_dir, false);
  auto client_stack = stack(client_dir, false);
  RNS::connect_in_memory(*server_stack, *client_stack);
  auto server = Server::make(*server_stack, "idle");
  auto destination = outbound(*client_stack, server->destination, "idle");
  std::vector<RNS::Link> links;
  // Only links opened after this first one count toward the memory growth.
  links.push_back(open_link(destination));  // warm every allocator path once
  long before = resident_kib();
  for (int i = 0; i < count; ++i) links.push_back(open_link(destination));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = resident_kib();
  std::printf("%-44s %8.1f KiB per link end (%d links, both ends in this process), %ld threads\n",
              "idle link memory", static_cast<double>(after - before) / (2.0 * count), count, status_field("Threads"));
}

void shared_instance_figures(std::size_t bytes) {
  ConfigDir dir;
  // The PID in the name keeps concurrent runs from joining each other's instance.
  std::string instance = "meshlark-bench-" + std::to_string(getpid());
  dir.write("[reticulum]\n  share_instance = Yes\n  instance_name = " + instance + "\n[logging]\n  loglevel = 1\n[interfaces]\n");
  // All three stacks read the same config. The check below requires that first and second come up
  // as local clients of an instance.
  auto shared = stack(dir, true);
  auto first = stack(dir, true);
  auto second = stack(dir, true);
  if (!first->is_connected_to_shared_instance() || !second->is_connected_to_shared_instance()) {
    throw std::runtime_error("local clients did not attach to the shared instance");
  }
  // Both the client and the server side are local clients, so every packet passes through the
  // shared instance.
  establishments("establishments, local clients via our instance", *first, *second, 300);
  throughput("throughput, local clients via our instance", *first, *second, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  RNS::tune_malloc_for_bulk_data();  // as the tools do
  // The optional argument is in MiB. For example, "64" << 20 gives 67,108,864 bytes, and the
  // default is 256 MiB.
  const std::size_t bytes = argc > 1 ? std::stoull(argv[1]) << 20 : std::size_t{256} << 20;
  try {
    {
      // Each block's stacks and directories are destroyed at its closing brace, before the next
      // transport is set up.
      ConfigDir a, b;
      auto server_stack = stack(a, false);
      auto client_stack = stack(b, false);
      RNS::connect_in_memory(*server_stack, *client_stack);
      establishments("establishments, in process (memory interface)", *server_stack, *client_stack, 500);
      throughput("throughput, in process (memory interface)", *server_stack, *client_stack, bytes);
    }
    {
      ConfigDir a, b;
      // The same port goes into the server's listen_port and the client's target_port.
      int port = free_port();
      a.write(standalone_tcp("  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
                             "    listen_port = " + std::to_string(port) + "\n"));
      b.write(standalone_tcp("  [[TCP Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
                             "    target_port = " + std::to_string(port) + "\n"));
      // The server stack is created first, before the client that dials its port.
      auto server_stack = stack(a, true);
      auto client_stack = stack(b, true);
      establishments("establishments, over loopback TCP", *server_stack, *client_stack, 500);
      throughput("throughput, over loopback TCP", *server_stack, *client_stack, bytes);
    }
    shared_instance_figures(bytes);
    idle_links(1000);
  } catch (const std::exception& error) {
    // Any setup failure, such as no path, a link that never comes up or clients that did not
    // attach, ends the run with exit status 1.
    std::fprintf(stderr, "bench_rns_links: %s\n", error.what());
    return 1;
  }
  return 0;
}
