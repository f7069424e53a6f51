#include "support/peer_configs.h"

#include <fstream>

namespace testing_support {

namespace {

void write_config(const TempDir& dir, int loglevel, const std::string& interface) {
  std::ofstream file(dir / "config");
  file << "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = " << loglevel << "\n[interfaces]\n"
       << interface;
}

}  // namespace

void write_tcp_server_config(const TempDir& dir, int port, int loglevel) {
  write_config(dir, loglevel,
               "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
               "    listen_port = " + std::to_string(port) + "\n");
}

void write_tcp_client_config(const TempDir& dir, int port, int loglevel) {
  write_config(dir, loglevel,
               "  [[TCP Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
               "    target_port = " + std::to_string(port) + "\n");
}

}  // namespace testing_support
