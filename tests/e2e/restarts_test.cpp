// A network that restarts around its programs, each program a process of its own on loopback:
// the program holding the shared instance exits and another takes its place; a meshlark-node
// holds the instance and the others come and go; a transport node restarts and gives back the
// paths it had through its neighbours' tunnels. The reference takes part where it is available.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/tcp_http_client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

namespace fs = std::filesystem;

const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/rns_peer.py";

void write_shared_config(const TempDir& dir, const std::string& instance, const std::string& extra = "",
                         const std::string& interfaces = "", int loglevel = 2) {
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance << "\n"
                                << extra << "[logging]\n  loglevel = " << loglevel << "\n[interfaces]\n"
                                << interfaces;
}

std::string tcp_server_section(int port) {
  return "  [[Node]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
         "    listen_port = " + std::to_string(port) + "\n";
}

// The status of one GET through the proxy, 0 when no answer came.
int status_through_proxy(std::uint16_t proxy_port, const std::string& site) {
  try {
    TcpHttpConnection connection(proxy_port);
    connection.send("GET http://" + site + "/ HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n");
    return connection.receive("GET", 30s).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Asks until a GET is answered 200, for at most `limit`; true when one was.
bool answered_within(std::uint16_t proxy_port, const std::string& site, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_through_proxy(proxy_port, site) == 200) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Programs of one machine sharing one instance and its config directory, as programs of one
// user do: a server and a proxy to reach it.
class Restarts : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = "meshlark-restarts-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> arguments) const {
    return std::make_unique<ChildProcess>(program, arguments, std::map<std::string, std::string>{{"HOME", home.str()}});
  }

  void start_server_and_proxy() {
    server = start(MESHLARK_SERVER_PATH, {"80", "--config", config_dir.str()});
    const auto hash = server->wait_for_error_line("Destination hash: ", 30s);
    ASSERT_TRUE(hash) << server->errors();
    site = *hash + ".rns";
    proxy = start(MESHLARK_PROXY_PATH, {"--listen", "127.0.0.1:0", "--config", config_dir.str()});
    const auto address = proxy->wait_for_error_line("Proxy listening on 127.0.0.1:", 30s);
    ASSERT_TRUE(address) << proxy->errors();
    proxy_port = static_cast<std::uint16_t>(std::stoi(*address));
    ASSERT_EQ(status_through_proxy(proxy_port, site), 200);
  }

  TempDir home;
  TempDir config_dir;
  std::string instance;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> proxy;
  std::string site;
  std::uint16_t proxy_port = 0;
};

}  // namespace

TEST_F(Restarts, AProgramTakesTheInstanceOverWhenItsHolderExits) {
  write_shared_config(config_dir, instance, "", "", 3);
  auto holder = start(MESHLARK_SERVER_PATH, {"81", "--config", config_dir.str(), "--identity", (home / "holder").string()});
  ASSERT_TRUE(holder->wait_for_error_line("Destination hash: ", 30s)) << holder->errors();
  start_server_and_proxy();

  holder->terminate();
  EXPECT_TRUE(answered_within(proxy_port, site, 20s)) << "server:\n" << server->errors() << "proxy:\n" << proxy->errors();
  const std::string taken_over = server->errors() + proxy->errors();
  EXPECT_NE(taken_over.find("holds it now"), std::string::npos) << taken_over;
}

TEST_F(Restarts, WithANodeProgramsComeAndGoAndWaitForTheNodesReturn) {
  write_shared_config(config_dir, instance, "", "", 3);
  auto node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  ASSERT_TRUE(wait_for_shared_instance(instance, 10s)) << node->errors();
  start_server_and_proxy();

  // Another server comes and goes: nothing else notices.
  auto other = start(MESHLARK_SERVER_PATH, {"81", "--config", config_dir.str(), "--identity", (home / "other").string()});
  ASSERT_TRUE(other->wait_for_error_line("Destination hash: ", 30s)) << other->errors();
  other->terminate();
  EXPECT_EQ(status_through_proxy(proxy_port, site), 200);

  // The node restarts: its programs wait for it instead of taking its place, then carry on.
  node->terminate();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(shared_instance_listening(instance)) << "a program took the node's place";
  node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  EXPECT_TRUE(answered_within(proxy_port, site, 20s)) << "node:\n" << node->errors() << "proxy:\n" << proxy->errors();
  const std::string programs = server->errors() + proxy->errors();
  EXPECT_EQ(programs.find("holds it now"), std::string::npos) << programs;
}

TEST_F(Restarts, ARestartedTransportNodeRestoresPathsThroughTunnels) {
  const int port = free_tcp_port();
  write_shared_config(config_dir, instance, "  enable_transport = Yes\n", tcp_server_section(port));
  TempDir served_dir;
  TempDir fetching_dir;
  write_tcp_client_config(served_dir, port);
  write_tcp_client_config(fetching_dir, port);
  auto node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  ASSERT_TRUE(wait_for_shared_instance(instance, 10s)) << node->errors();
  // The served peer announces once, at its start: after the restart only its tunnel tells the
  // node where it is.
  ChildProcess served(RNS_PEER_PATH, {"serve", "--config", served_dir.str(), "--send", "1000"});
  const auto destination = served.wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << served.errors();
  auto fetch = [&] {
    return run_to_end(RNS_PEER_PATH, {"fetch", "--config", fetching_dir.str(), "--destination", *destination,
                                      "--send", "1000", "--timeout", "20"},
                      {}, 40s);
  };
  const Finished before = fetch();
  ASSERT_EQ(before.status, 0) << before.out << before.err << node->errors();

  node->terminate();
  ASSERT_TRUE(fs::exists(config_dir / "storage" / "tunnels"));
  node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  const Finished after = fetch();
  EXPECT_EQ(after.status, 0) << after.out << after.err << "node:\n" << node->errors();
  EXPECT_NE(after.out.find("path 2 "), std::string::npos) << after.out;
}

namespace {

// The reference on both sides of a restart: reference peers around our node, our peers around
// a reference node, and reference programs following our instance as it changes hands.
class RestartsInterop : public Restarts {
 protected:
  void SetUp() override {
    Restarts::SetUp();
    auto found = reference_python();
    if (!found) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
    reference = *found;
  }
  std::unique_ptr<ChildProcess> reference_peer(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), kPeerScript);
    return std::make_unique<ChildProcess>(reference.python, arguments, reference.environment);
  }
  std::unique_ptr<ChildProcess> reference_daemon(const TempDir& dir) const {
    return std::make_unique<ChildProcess>(
        reference.python,
        std::vector<std::string>{"-c", "import sys; sys.argv=['rnsd','--config','" + dir.str() +
                                           "']; from RNS.Utilities.rnsd import main; main()"},
        reference.environment);
  }
  // Fetches (each try with a short wait for its path and link) until one succeeds or `limit`
  // passes; returns the successful try's output.
  std::optional<std::string> fetch_until_ok(const std::function<Finished()>& fetch, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const Finished tried = fetch();
      if (tried.status == 0) return tried.out;
    }
    return std::nullopt;
  }

  ReferencePython reference;
};

}  // namespace

TEST_F(RestartsInterop, OurTransportNodeRestartedUnderReferencePeers) {
  const int port = free_tcp_port();
  write_shared_config(config_dir, instance, "  enable_transport = Yes\n", tcp_server_section(port));
  TempDir served_dir;
  TempDir fetching_dir;
  write_tcp_client_config(served_dir, port);
  write_tcp_client_config(fetching_dir, port);
  auto node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  ASSERT_TRUE(wait_for_shared_instance(instance, 10s)) << node->errors();
  auto served = reference_peer({"serve", "--config", served_dir.str(), "--send", "1000"});
  const auto destination = served->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << served->errors();
  auto fetch = [&] {
    return run_to_end(reference.python,
                      {kPeerScript, "fetch", "--config", fetching_dir.str(), "--destination", *destination, "--send",
                       "1000", "--timeout", "8"},
                      reference.environment, 30s);
  };
  ASSERT_TRUE(fetch_until_ok(fetch, 30s)) << node->errors();

  node->terminate();
  node = start(MESHLARK_NODE_PATH, {"--config", config_dir.str()});
  const auto after = fetch_until_ok(fetch, 40s);
  ASSERT_TRUE(after) << "node:\n" << node->errors() << "served:\n" << served->errors();
  EXPECT_NE(after->find("path 2 "), std::string::npos) << *after;
}

TEST_F(RestartsInterop, AReferenceTransportNodeRestartedUnderOurPeers) {
  const int port = free_tcp_port();
  write_shared_config(config_dir, instance, "  enable_transport = Yes\n", tcp_server_section(port));
  TempDir served_dir;
  TempDir fetching_dir;
  write_tcp_client_config(served_dir, port);
  write_tcp_client_config(fetching_dir, port);
  auto daemon = reference_daemon(config_dir);
  ASSERT_TRUE(wait_for_shared_instance(instance, 30s)) << daemon->errors();
  ChildProcess served(RNS_PEER_PATH, {"serve", "--config", served_dir.str(), "--send", "1000"});
  const auto destination = served.wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << served.errors();
  auto fetch = [&] {
    return run_to_end(RNS_PEER_PATH, {"fetch", "--config", fetching_dir.str(), "--destination", *destination,
                                      "--send", "1000", "--timeout", "8"},
                      {}, 30s);
  };
  ASSERT_TRUE(fetch_until_ok(fetch, 30s)) << daemon->errors();

  daemon->terminate();
  daemon = reference_daemon(config_dir);
  const auto after = fetch_until_ok(fetch, 40s);
  ASSERT_TRUE(after) << "rnsd:\n" << daemon->errors() << "served:\n" << served.errors();
  EXPECT_NE(after->find("path 2 "), std::string::npos) << *after;
}

TEST_F(RestartsInterop, ReferenceProgramsFollowTheInstanceToItsNewHolder) {
  write_shared_config(config_dir, instance);
  auto holder = start(RNS_PEER_PATH, {"serve", "--config", config_dir.str(), "--app", "holder"});
  ASSERT_TRUE(holder->wait_for_line("destination ", 30s)) << holder->errors();
  auto heir = start(RNS_PEER_PATH, {"serve", "--config", config_dir.str(), "--app", "heir"});
  ASSERT_TRUE(heir->wait_for_line("destination ", 30s)) << heir->errors();
  auto theirs = reference_peer({"serve", "--config", config_dir.str(), "--send", "1000"});
  const auto destination = theirs->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << theirs->errors();

  holder->terminate();
  // The reference program reconnects after 8 s and makes its destination known 10 s later.
  auto fetch = [&] {
    return run_to_end(RNS_PEER_PATH, {"fetch", "--config", config_dir.str(), "--destination", *destination,
                                      "--send", "1000", "--timeout", "5"},
                      {}, 30s);
  };
  EXPECT_TRUE(fetch_until_ok(fetch, 45s)) << "heir:\n" << heir->errors() << "reference:\n" << theirs->errors();
}
