// Several programs on one machine sharing one stack: the first becomes the shared instance,
// the later ones attach to it as local clients over its socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Each peer sends 1 << 20 = 1048576 bytes, so every exchange in this file moves one MiB in each
// direction.
const std::string kSize = std::to_string(1 << 20);
// The Python peer script that the reference interpreter runs in the two interop tests.
const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/rns_peer.py";

// Returns the text after the first occurrence of prefix, up to the next newline, or empty if
// prefix never occurs; for example "sent abc\n" with prefix "sent " gives "abc". With no newline
// after it, the count passed to substr is huge and substr stops at the end of the output.
std::string line_value(const std::string& output, const std::string& prefix) {
  auto start = output.find(prefix);
  if (start == std::string::npos) return {};
  start += prefix.size();
  return output.substr(start, output.find('\n', start) - start);
}

// A shared-instance name no other test or program uses.
std::string unique_instance() {
  // Together with the process id, the counter keeps names distinct across concurrent test runs and
  // across calls within one run.
  static int counter = 0;
  return "meshlark-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Turns sharing on under the given instance name. Without a port the interfaces section stays
// empty, so the instance has only its local socket; with one, it also listens for TCP on loopback
// at that port.
void write_instance_config(const TempDir& dir, const std::string& instance, std::optional<int> tcp_port = {}) {
  // The stream closes and flushes when the function returns, so the config is complete before any
  // peer reads it.
  std::ofstream file(dir / "config");
  file << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance << "\n[logging]\n  loglevel = 2\n[interfaces]\n";
  if (tcp_port) {
    file << "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
         << "    listen_port = " << *tcp_port << "\n";
  }
}

// Owns the peer's child process; destination is empty if the child printed no destination line in
// time.
struct Peer {
  std::unique_ptr<ChildProcess> process;
  std::string destination;
};

// Tests start an "idle" peer first on a shared config so that it holds the instance, and the peers
// started after it attach as its local clients.
Peer serve(const TempDir& config, const std::string& app = "test") {
  Peer peer;
  peer.process = std::make_unique<ChildProcess>(
      RNS_PEER_PATH, std::vector<std::string>{"serve", "--config", config.str(), "--app", app, "--send", kSize});
  // On a timeout this leaves destination empty instead of throwing; callers assert on that.
  peer.destination = peer.process->wait_for_line("destination ", 10s).value_or("");
  return peer;
}

// Fetches from a served peer, then checks both sides got exactly what the other sent.
void expect_exchange(Peer& server, const TempDir& config, const std::string& expected_hops) {
  // Stops before a fetch is started with an empty destination, and shows why the server failed.
  ASSERT_FALSE(server.destination.empty()) << server.process->errors();
  // The client's own timeout is 60 s and the wait below allows 90 s, so a timed-out fetch still
  // reports its exit code.
  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", config.str(), "--destination", server.destination,
                                      "--send", kSize, "--timeout", "60"});
  ASSERT_EQ(client.wait(90s), 0) << client.output() << client.errors();
  const std::string fetched = client.output();
  // The path line starts with the hop count. Comparing the count together with the following space
  // keeps "1" from matching "10": for expected "0", the first two characters must be "0 ".
  EXPECT_EQ(line_value(fetched, "path ").substr(0, expected_hops.size() + 1), expected_hops + " ") << fetched;
  // The cross-check compares whole report lines: what the server says it received against what the
  // client says it sent, then the reverse.
  auto received_by_server = server.process->wait_for_line("received ", 30s);
  ASSERT_TRUE(received_by_server) << server.process->errors();
  EXPECT_EQ(*received_by_server, line_value(fetched, "sent "));
  EXPECT_EQ(line_value(fetched, "received "), line_value(server.process->output(), "sent "));
}

}  // namespace

TEST(SharedInstance, FreshConfigDirectoryProgramsShareTheDefaultInstance) {
  // A running default instance would take this test's peers as clients and not the one the test
  // starts, so the test cannot run.
  if (shared_instance_listening("default")) GTEST_SKIP() << "a shared instance already runs on this machine";
  TempDir config;  // empty: the stack writes the default config, which shares an instance
  Peer server = serve(config);
  EXPECT_TRUE(std::filesystem::exists(config / "config"));
  EXPECT_TRUE(shared_instance_listening("default"));
  // Both programs are local clients of the same instance, so the path has zero hops.
  expect_exchange(server, config, "0");
}

TEST(SharedInstance, TwoLocalClientsOfOneInstance) {
  TempDir config;
  write_instance_config(config, unique_instance());
  Peer instance = serve(config, "idle");
  Peer server = serve(config);
  expect_exchange(server, config, "0");
}

TEST(SharedInstance, LocalClientsReachTheInstancesTcpNeighboursBothWays) {
  TempDir instance_config;
  TempDir neighbour_config;
  // The same port goes into the instance's TCP server and the neighbour's TCP client.
  const int port = free_tcp_port();
  write_instance_config(instance_config, unique_instance(), port);
  write_tcp_client_config(neighbour_config, port);
  Peer instance = serve(instance_config, "idle");

  // First the peer behind TCP serves and a local client fetches, then the roles swap; each
  // direction is one hop.
  Peer behind_tcp = serve(neighbour_config);
  expect_exchange(behind_tcp, instance_config, "1");
  Peer local = serve(instance_config);
  expect_exchange(local, neighbour_config, "1");
  // On any failure, the stderr of the instance and of the first neighbour peer are attached.
  if (HasFailure()) {
    ADD_FAILURE() << "instance log:\n" << instance.process->errors() << "neighbour log:\n"
                  << behind_tcp.process->errors();
  }
}

TEST(SharedInstance, GarbageFromALocalClientIsDroppedAndOthersGoOn) {
  TempDir config;
  const std::string name = unique_instance();
  write_instance_config(config, name);
  Peer instance = serve(config, "idle");
  ASSERT_FALSE(instance.destination.empty());

  // The instance's socket lives in the abstract namespace: its name begins with a NUL byte and is
  // "rns/" plus the instance name.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = std::string(1, '\0') + "rns/" + name;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Abstract names are not NUL-terminated, so the address length must be exactly the offset of
  // sun_path plus the name's size.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())), 0);
  // The fixed seed makes the garbage the same on every run.
  std::mt19937 random(3);
  std::string garbage;
  // Builds 500 chunks, each a 0x7E delimiter followed by 0 to 400 random bytes.
  for (int frame = 0; frame < 500; ++frame) {
    garbage.push_back(0x7E);
    int length = std::uniform_int_distribution<int>(0, 400)(random);
    for (int i = 0; i < length; ++i) garbage.push_back(static_cast<char>(random()));
  }
  garbage.append(300000, 'x');  // one frame far beyond any MTU
  // The closing delimiter ends the oversized frame so the instance has to judge it as a whole.
  garbage.push_back(0x7E);
  // Everything goes in one write; a short write fails the test here.
  ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  close(fd);

  Peer server = serve(config);
  expect_exchange(server, config, "0");
  // wait(0ms) yields a value only if the process has exited; no value means the instance is still
  // running.
  EXPECT_FALSE(instance.process->wait(0ms).has_value()) << "the shared instance died";
}

TEST(SharedInstance, LocalClientRecoversWhenTheInstanceComesBack) {
  TempDir config;
  write_instance_config(config, unique_instance());
  // Held by unique_ptr so the first instance can be destroyed and a new one started on the same
  // config while server keeps running.
  auto instance = std::make_unique<Peer>(serve(config, "idle"));
  Peer server = serve(config);
  ASSERT_FALSE(server.destination.empty());
  instance.reset();  // stopped by pid: the local client loses its instance
  instance = std::make_unique<Peer>(serve(config, "idle"));
  // The client reconnects within 8 s and announces its destination to the new instance.
  std::this_thread::sleep_for(9s);
  expect_exchange(server, config, "0");
}

TEST(SharedInstance, InteropWithTheReferenceDaemon) {
  auto reference = reference_python();
  if (!reference) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
  TempDir config;
  write_instance_config(config, unique_instance());
  // Runs the reference daemon's main in-process with its argv set to this config, under the
  // reference environment.
  ChildProcess daemon(reference->python,
                      {"-c", "import sys; sys.argv=['rnsd','--config','" + config.str() +
                                 "']; from RNS.Utilities.rnsd import main; main()"},
                      reference->environment);
  // Gives the daemon time to open its instance socket before our peer tries to attach.
  std::this_thread::sleep_for(3s);
  // Our program serves and a reference program fetches, both through the reference daemon.
  Peer ours = serve(config);
  ASSERT_FALSE(ours.destination.empty()) << ours.process->errors();
  ChildProcess theirs(reference->python, {kPeerScript, "fetch", "--config", config.str(), "--destination",
                                          ours.destination, "--send", kSize, "--timeout", "90"},
                      reference->environment);
  // The wait of 120 s exceeds the fetch's 90 s timeout.
  ASSERT_EQ(theirs.wait(120s), 0) << theirs.output() << theirs.errors();
  auto received = ours.process->wait_for_line("received ", 30s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, line_value(theirs.output(), "sent "));
  EXPECT_EQ(line_value(theirs.output(), "received "), line_value(ours.process->output(), "sent "));
}

TEST(SharedInstance, ReferenceProgramAttachesToOurInstance) {
  auto reference = reference_python();
  if (!reference) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
  TempDir config;
  write_instance_config(config, unique_instance());
  Peer instance = serve(config, "idle");
  ChildProcess theirs(reference->python, {kPeerScript, "serve", "--config", config.str(), "--send", kSize},
                      reference->environment);
  // The reference peer is owned by theirs, so this Peer has no process and only carries the
  // destination. expect_exchange cannot be used, because it dereferences the server's process.
  Peer served{nullptr, theirs.wait_for_line("destination ", 30s).value_or("")};
  ASSERT_FALSE(served.destination.empty()) << theirs.errors();
  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", config.str(), "--destination", served.destination,
                                      "--send", kSize, "--timeout", "90"});
  ASSERT_EQ(client.wait(120s), 0) << client.output() << client.errors();
  auto received = theirs.wait_for_line("received ", 30s);
  ASSERT_TRUE(received);
  // Only one direction is checked: the reference server's received line against our client's sent
  // line.
  EXPECT_EQ(*received, line_value(client.output(), "sent "));
}
