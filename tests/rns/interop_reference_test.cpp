// Our stack against the reference implementation over loopback TCP: each side learns the
// other's path and identity, opens or accepts a link and moves 1 MiB through buffers both ways.
// Runs only where RNS_REFERENCE_PATH points at the reference (skipped otherwise).
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/rns_peer.py";
const std::string kSize = std::to_string(1 << 20);

std::string line_value(const std::string& output, const std::string& prefix) {
  auto start = output.find(prefix);
  if (start == std::string::npos) return {};
  start += prefix.size();
  return output.substr(start, output.find('\n', start) - start);
}

struct Interop : ::testing::Test {
  void SetUp() override {
    auto found = reference_python();
    if (!found) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
    reference = *found;
    port = free_tcp_port();
    write_tcp_server_config(server_dir, port);
    write_tcp_client_config(client_dir, port);
  }
  std::unique_ptr<ChildProcess> reference_peer(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{kPeerScript};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(reference.python, all, reference.environment);
  }
  void expect_exchange(ChildProcess& server, ChildProcess& client) {
    ASSERT_EQ(client.wait(150s), 0) << client.output() << client.errors();
    const std::string fetched = client.output();
    EXPECT_NE(fetched.find("path 1 "), std::string::npos) << fetched;
    EXPECT_EQ(line_value(fetched, "link "), "8192");
    auto server_received = server.wait_for_line("received ", 60s);
    ASSERT_TRUE(server_received) << server.output() << server.errors();
    EXPECT_EQ(*server_received, line_value(fetched, "sent "));
    EXPECT_EQ(line_value(fetched, "received "), line_value(server.output(), "sent "));
    EXPECT_EQ(line_value(fetched, "received ").substr(0, kSize.size() + 1), kSize + " ");
  }

  ReferencePython reference;
  TempDir server_dir;
  TempDir client_dir;
  int port = 0;
};

}  // namespace

TEST_F(Interop, OurInitiatorWithReferenceResponder) {
  auto server = reference_peer({"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--send", kSize});
  auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();
  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80",
                                      "--destination", *destination, "--send", kSize, "--timeout", "120"});
  expect_exchange(*server, client);
}

TEST_F(Interop, ReferenceInitiatorWithOurResponder) {
  ChildProcess server(RNS_PEER_PATH, {"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--send", kSize});
  auto destination = server.wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server.errors();
  auto client = reference_peer({"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80",
                                "--destination", *destination, "--send", kSize, "--timeout", "120"});
  expect_exchange(server, *client);
}
