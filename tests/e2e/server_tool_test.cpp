// meshlark-server as a process, for what it must never do: hand out its own private key from the
// directory it serves, or publish a destination another server of this machine already serves
// (two servers on one account share the default identity, so the same port means the same
// address).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// A started server, with the destination hash it printed (empty when it did not start).
struct StartedServer {
  std::unique_ptr<ChildProcess> process;
  std::string destination;
};

StartedServer start_server(const std::vector<std::string>& arguments, const TempDir& home) {
  StartedServer server;
  server.process = std::make_unique<ChildProcess>(MESHLARK_SERVER_PATH, arguments,
                                                  std::map<std::string, std::string>{{"HOME", home.str()}});
  server.destination = server.process->wait_for_error_line("Destination hash: ", 20s).value_or("");
  return server;
}

}  // namespace

TEST(ServerTool, NeverServesItsOwnIdentityFile) {
  TempDir home;
  TempDir server_dir;
  TempDir client_dir;
  const int tcp_port = free_tcp_port();
  write_tcp_server_config(server_dir, tcp_port);
  write_tcp_client_config(client_dir, tcp_port);
  const fs::path site = home / "site";
  fs::create_directories(site / "keys");
  std::ofstream(site / "index.html") << "hello";
  const auto server = start_server({"8080", "--root", site.string(), "--identity", (site / "keys" / "server").string(),
                                    "--config", server_dir.str()},
                                   home);
  ASSERT_FALSE(server.destination.empty()) << server.process->errors();
  // Other names for the same file, made once the server holds it.
  fs::create_hard_link(site / "keys" / "server", site / "copy");
  fs::create_symlink("keys/server", site / "link");

  const struct {
    std::string path;
    std::string status;
  } cases[] = {{"/keys/server", "404"}, {"/copy", "404"}, {"/link", "404"}, {"/index.html", "200"}};
  for (const auto& c : cases) {
    const Finished fetch = run_to_end(MESHLARK_CLIENT_PATH,
                                      {server.destination, "8080", "GET", c.path, "-r", "--config", client_dir.str()},
                                      {{"HOME", home.str()}});
    EXPECT_EQ(fetch.out, c.status) << c.path << fetch.err;
  }
}

TEST(ServerTool, SecondServerForAServedDestinationIsRefused) {
  TempDir home;
  TempDir config;
  std::ofstream(config / "config") << "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 2\n[interfaces]\n";
  const auto first = start_server({"80", "--config", config.str()}, home);
  ASSERT_FALSE(first.destination.empty()) << first.process->errors();

  const Finished second = run_to_end(MESHLARK_SERVER_PATH, {"80", "--config", config.str()}, {{"HOME", home.str()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "meshlark-server: The destination " + first.destination + " (HTTP.80 of the identity " +
                            (home / ".meshlark" / "identity").string() +
                            ") is already served by another program on this machine with the Reticulum config " +
                            config.str() + ": give this server another port or another identity file\n");

  // Another port is another destination; and once the first server ends, its destination is free.
  const auto other_port = start_server({"81", "--config", config.str()}, home);
  EXPECT_FALSE(other_port.destination.empty()) << other_port.process->errors();
  first.process->signal(SIGINT);
  ASSERT_EQ(first.process->wait(10s), 0);
  const auto successor = start_server({"80", "--config", config.str()}, home);
  EXPECT_EQ(successor.destination, first.destination) << successor.process->errors();
}
