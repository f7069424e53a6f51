/*
 * Writes config files for test stacks and probes for a running shared instance. The TCP writers
 * share write_config, which turns instance sharing off and appends one interface section; the
 * shared-instance writer builds its own file. unique_instance_name and the socket probe let a test
 * start an instance under a fresh name and wait until it accepts connections.
 */
#include "support/peer_configs.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace testing_support {

namespace {

void write_config(const TempDir& dir, int loglevel, const std::string& interface) {
  // std::ofstream truncates, so any config already in the directory is replaced.
  std::ofstream file(dir / "config");
  file << "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = " << loglevel << "\n[interfaces]\n"
       << interface;
}

std::string bitrate_line(std::optional<std::uint64_t> bitrate) {
  // Without a bitrate no lines are added. With one, e.g. 9600, this adds "bitrate = 9600" and a
  // fixed MTU of 500.
  return bitrate ? "    bitrate = " + std::to_string(*bitrate) + "\n    fixed_mtu = 500\n" : std::string();
}

}  // namespace

void write_tcp_server_config(const TempDir& dir, int port, int loglevel, std::optional<std::uint64_t> bitrate) {
  write_config(dir, loglevel,
               "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
               "    listen_port = " + std::to_string(port) + "\n" + bitrate_line(bitrate));
}

void write_tcp_client_config(const TempDir& dir, int port, int loglevel, std::optional<std::uint64_t> bitrate) {
  write_config(dir, loglevel,
               "  [[TCP Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
               "    target_port = " + std::to_string(port) + "\n" + bitrate_line(bitrate));
}

void write_shared_instance_config(const TempDir& dir, const SharedInstanceSettings& settings) {
  std::ofstream file(dir / "config");
  auto yes_no = [](bool on) { return on ? "Yes" : "No"; };
  file << "[reticulum]\n  share_instance = Yes\n  instance_name = " << settings.instance_name
       << "\n  enable_transport = " << yes_no(settings.transport)
       << "\n  respond_to_probes = " << yes_no(settings.respond_to_probes) << "\n[logging]\n  loglevel = "
       << settings.loglevel << "\n[interfaces]\n";
  if (settings.tcp_server_port) {
    file << "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
         << "    listen_port = " << *settings.tcp_server_port << "\n";
  }
}

std::string unique_instance_name(const std::string& purpose) {
  static std::atomic<int> counter{0};
  // Uses the process id plus a per-process counter. For example, purpose "status" in process 4321
  // gives "meshlark-status-4321-1", then "-2".
  return "meshlark-" + purpose + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool shared_instance_listening(const std::string& instance_name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading NUL puts the name in Linux's abstract socket namespace, so no file is created. The
  // address length counts exactly the path's bytes, since abstract names are not NUL-terminated.
  const std::string path = std::string(1, '\0') + "rns/" + instance_name;
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address),
                                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) == 0;
  close(fd);
  return listening;
}

bool wait_for_shared_instance(const std::string& instance_name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Probes at least once, even with a zero limit, then every 20 ms until the deadline.
  for (;;) {
    if (shared_instance_listening(instance_name)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
