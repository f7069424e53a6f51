// Our stack against the reference implementation over loopback TCP: each side learns the
// other's path and identity, opens or accepts a link and moves 1 MiB through buffers both ways,
// or two resources each way (random bytes, then compressible ones, past one hashmap slice).
// Runs only where RNS_REFERENCE_PATH points at the reference (skipped otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// The reference side runs this Python peer script; MESHLARK_INTEROP_DIR comes from the build.
const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/rns_peer.py";
// 1 MiB, i.e. 1048576; expect_exchange checks that the received line starts with this number and a
// space.
const std::string kSize = std::to_string(1 << 20);
const std::string kResourceSize = std::to_string(700000);

// Collects the text after prefix on each line that starts with it, sorted. E.g. output "sent a\nx
// sent b\nsent c" with prefix "sent " gives {"a", "c"}; a last line without a newline is taken to
// the end of output.
std::vector<std::string> lines_with(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while ((start = output.find(prefix, start)) != std::string::npos) {
    // Only a match at the start of output or right after a newline counts; either way start moves
    // past the prefix so the search goes on.
    if (start == 0 || output[start - 1] == '\n') {
      start += prefix.size();
      found.push_back(output.substr(start, output.find('\n', start) - start));
    } else {
      start += prefix.size();
    }
  }
  // Sorted so that lists from the two processes compare equal whatever order the transfers
  // finished in.
  std::sort(found.begin(), found.end());
  return found;
}

// Unlike lines_with, takes the first occurrence of prefix anywhere, even mid-line, and returns an
// empty string when it is absent.
std::string line_value(const std::string& output, const std::string& prefix) {
  auto start = output.find(prefix);
  if (start == std::string::npos) return {};
  start += prefix.size();
  return output.substr(start, output.find('\n', start) - start);
}

struct Interop : ::testing::Test {
  // GTEST_SKIP inside SetUp skips the test body, so machines without the reference pass without
  // running it.
  void SetUp() override {
    auto found = reference_python();
    if (!found) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
    reference = *found;
    // Both config files get the same port before either peer starts, so the client knows where the
    // server listens.
    port = free_tcp_port();
    write_tcp_server_config(server_dir, port);
    write_tcp_client_config(client_dir, port);
  }
  // Runs the reference's Python with the peer script as its first argument, in the environment
  // reference_python() supplied.
  std::unique_ptr<ChildProcess> reference_peer(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{kPeerScript};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(reference.python, all, reference.environment);
  }
  void expect_exchange(ChildProcess& server, ChildProcess& client) {
    // The client's --timeout is 120 s and the wait is 150 s, so a hung client ends on its own
    // timeout first and its exit code is reported.
    ASSERT_EQ(client.wait(150s), 0) << client.output() << client.errors();
    const std::string fetched = client.output();
    EXPECT_NE(fetched.find("path 1 "), std::string::npos) << fetched;
    // The value the client prints after "link " must be 8192.
    EXPECT_EQ(line_value(fetched, "link "), "8192");
    // The server may print its line after the client has exited, so it is awaited for up to 60 s.
    auto server_received = server.wait_for_line("received ", 60s);
    ASSERT_TRUE(server_received) << server.output() << server.errors();
    // Checks both directions: what the client sent is what the server received, and the reverse.
    EXPECT_EQ(*server_received, line_value(fetched, "sent "));
    EXPECT_EQ(line_value(fetched, "received "), line_value(server.output(), "sent "));
    EXPECT_EQ(line_value(fetched, "received ").substr(0, kSize.size() + 1), kSize + " ");
  }

  // Each side proved both resources it sent and assembled both the other sent.
  void expect_resources(ChildProcess& server, ChildProcess& client) {
    ASSERT_EQ(client.wait(150s), 0) << client.output() << client.errors();
    std::vector<std::string> server_received;
    // Loops until two "received " lines are in or 60 s pass; read_line's 1 s timeout keeps the
    // deadline checked while the server is silent.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         server_received.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
      auto line = server.read_line(1s);
      // substr(9) drops the 9 characters of "received ".
      if (line && line->starts_with("received ")) server_received.push_back(line->substr(9));
    }
    std::sort(server_received.begin(), server_received.end());
    const std::string fetched = client.output();
    EXPECT_EQ(fetched.find("error"), std::string::npos) << fetched;
    // The client must have sent exactly two resources, the random one and the compressible one.
    EXPECT_EQ(lines_with(fetched, "sent ").size(), 2u) << fetched;
    EXPECT_EQ(server_received, lines_with(fetched, "sent "));
    EXPECT_EQ(lines_with(fetched, "received "), lines_with(server.output(), "sent ")) << server.output();
  }

  ReferencePython reference;
  TempDir server_dir;
  TempDir client_dir;
  int port = 0;
};

}  // namespace

// The reference serves and prints "destination <hash>"; our peer fetches from that hash with the
// same app and aspect.
TEST_F(Interop, OurInitiatorWithReferenceResponder) {
  auto server = reference_peer({"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--send", kSize});
  auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();
  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80",
                                      "--destination", *destination, "--send", kSize, "--timeout", "120"});
  expect_exchange(*server, client);
}

// Roles swapped: our peer serves and the reference initiates, so each side's link code is
// exercised in both roles.
TEST_F(Interop, ReferenceInitiatorWithOurResponder) {
  ChildProcess server(RNS_PEER_PATH, {"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--send", kSize});
  auto destination = server.wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server.errors();
  auto client = reference_peer({"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80",
                                "--destination", *destination, "--send", kSize, "--timeout", "120"});
  expect_exchange(server, *client);
}

// Same pairing as the first test, with --resource moving two resources each way instead of
// buffered streams.
TEST_F(Interop, ResourcesBothWaysWithReferenceResponder) {
  auto server = reference_peer({"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--resource",
                                "--send", kResourceSize});
  auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();
  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80", "--resource",
                                      "--destination", *destination, "--send", kResourceSize, "--timeout", "120"});
  expect_resources(*server, client);
}

TEST_F(Interop, ResourcesBothWaysWithOurResponder) {
  ChildProcess server(RNS_PEER_PATH, {"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--resource",
                                      "--send", kResourceSize});
  auto destination = server.wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server.errors();
  auto client = reference_peer({"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80", "--resource",
                                "--destination", *destination, "--send", kResourceSize, "--timeout", "120"});
  expect_resources(server, *client);
}
