// A shared instance's control socket, served by one stack and asked by another in the same
// process (the second attaches as a local client), with a neighbour behind a TCP interface so
// the instance has paths, traffic and a carried link to report.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/instance_control.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/transport.h"
#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/stacks.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;
using RNS::Bytes;
using RNS::MsgpackValue;
using Map = MsgpackValue::Map;

namespace {

// Builds a stack on the given config directory that is not made the default instance and logs only
// warnings and above.
std::unique_ptr<RNS::Reticulum> stack_in(const TempDir& dir) {
  RNS::Reticulum::Options options;
  options.configdir = dir.str();
  options.make_default = false;
  options.loglevel = RNS::LOG_WARNING;
  return std::make_unique<RNS::Reticulum>(options);
}

// Returns the first interface whose name starts with the prefix, or nullptr if none does. It
// assumes the stats contain an "interfaces" array.
const MsgpackValue* interface_named(const MsgpackValue& stats, const std::string& prefix) {
  for (const auto& interface : stats.find("interfaces")->as_array()) {
    if (interface.find("name")->as_str().starts_with(prefix)) return &interface;
  }
  return nullptr;
}

// A transport instance with a TCP server; a second stack on the same directory attaches to it as
// a local program, and a neighbour reaches it over TCP and announces a destination.
class RpcServer : public ::testing::Test {
 protected:
  // The order matters here. The instance starts first and owns the shared socket, so the second
  // stack on the same directory attaches to it as a client. The neighbour then connects over TCP
  // and announces, and the program must learn that path within 15 seconds before any test runs.
  void SetUp() override {
    port = free_tcp_port();
    instance_name = unique_instance_name("rpc");
    std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance_name
                                  << "\n  enable_transport = Yes\n[interfaces]\n  [[TCP Server]]\n"
                                  << "    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                  << "    listen_port = " << port << "\n";
    instance = stack_in(dir);
    program = stack_in(dir);
    ASSERT_TRUE(program->is_connected_to_shared_instance());
    add_config_interfaces(*neighbour, "[interfaces]\n  [[To instance]]\n    type = TCPClientInterface\n"
                                      "    enabled = yes\n    target_host = 127.0.0.1\n    target_port = " +
                                          std::to_string(port) + "\n");
    served.emplace(*neighbour, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "rpctest",
                   std::vector<std::string>{"served"});
    served->announce();
    ASSERT_TRUE(RNS::Transport::await_path(*program, served->hash(), 15));
  }

  MsgpackValue call(const MsgpackValue& request) { return control().call(request); }
  RNS::InstanceControl control() { return RNS::InstanceControl(RNS::RpcEndpoint::from_config_dir(dir.str())); }

  // Members are destroyed in reverse order, so the destination and the stacks go before the
  // temporary directory they use.
  TempDir dir;
  int port = 0;
  std::string instance_name;
  std::unique_ptr<RNS::Reticulum> instance;
  std::unique_ptr<RNS::Reticulum> program;
  TestStack neighbour;
  std::optional<RNS::Destination> served;
};

TEST_F(RpcServer, ProgramSeesTheInstancesInterfacesPathsAndLinks) {
  const MsgpackValue stats = program->get_interface_stats();
  const auto* shared = interface_named(stats, "Shared Instance[rns/" + instance_name + "]");
  const auto* server = interface_named(stats, "TCPServerInterface[TCP Server/127.0.0.1:" + std::to_string(port) + "]");
  const auto* spawned = interface_named(stats, "TCPInterface[Client on TCP Server/127.0.0.1:");
  ASSERT_TRUE(shared && server && spawned) << RNS::hexrep(RNS::pack(stats));
  // The shared instance has one local client, the program; the TCP server has one connection, the
  // neighbour.
  EXPECT_EQ(shared->find("clients")->as_uint(), 1u);
  EXPECT_EQ(shared->find("type")->as_str(), "LocalServerInterface");
  EXPECT_EQ(server->find("clients")->as_uint(), 1u);
  // A connection spawned by a server reports no client count and names its listener as its parent
  // instead.
  EXPECT_TRUE(spawned->find("clients")->is_nil());
  EXPECT_EQ(spawned->find("parent_interface_name")->as_str(), server->find("name")->as_str());
  // The announce came in on the connection, and the listener counts its connections' bytes.
  EXPECT_GT(spawned->find("rxb")->as_uint(), 0u);
  // The listener's received bytes include those of each of its connections, so its total is at
  // least the spawned connection's.
  EXPECT_GE(server->find("rxb")->as_uint(), spawned->find("rxb")->as_uint());
  EXPECT_EQ(stats.find("transport_id")->as_bin(), instance->get_interface_stats().find("transport_id")->as_bin());
  EXPECT_TRUE(stats.find("probe_responder")->is_nil());

  const MsgpackValue paths = program->get_path_table();
  ASSERT_EQ(paths.as_array().size(), 1u);
  const MsgpackValue& path = paths.as_array()[0];
  EXPECT_EQ(path.find("hash")->as_bin(), served->hash());
  EXPECT_EQ(path.find("hops")->as_uint(), 1u);
  EXPECT_EQ(path.find("interface")->as_str(), spawned->find("name")->as_str());
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(path.find("timestamp")->as_float(), now, 60);
  // A path expires one week after it was learned, and both times are allowed 60 seconds of slack.
  EXPECT_NEAR(path.find("expires")->as_float(), now + 7 * 24 * 3600, 60);
  // A max_hops of 0 excludes the one-hop path.
  EXPECT_TRUE(program->get_path_table(0).as_array().empty());

  // The instance's figure for the real first hop (a 10 Mbit/s TCP connection), not the local
  // socket's, and the reference's integer default where it knows no path.
  EXPECT_DOUBLE_EQ(program->get_first_hop_timeout(served->hash()), 500.0 * 8 / 10e6 + 6);
  EXPECT_DOUBLE_EQ(program->get_first_hop_timeout(Bytes(16, 0x77)), 6.0);

  EXPECT_EQ(program->get_link_count(), 0u);
  auto recalled = RNS::Identity::recall(*program, served->hash());
  ASSERT_TRUE(recalled);
  std::promise<void> established;
  RNS::Destination outbound(*program, recalled, RNS::Destination::OUT, RNS::Destination::SINGLE, "rpctest",
                            {"served"});
  // The callback fulfils the promise once the link is established, and the test waits up to 20
  // seconds for it.
  RNS::Link link(outbound, [&](RNS::Link) { established.set_value(); });
  ASSERT_EQ(established.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(program->get_link_count(), 1u);  // carried by the instance for its program
  link.teardown();
}

TEST_F(RpcServer, AnswersEveryCallAsTheReferenceDoes) {
  const Bytes destination = served->hash();
  const Bytes identity = served->identity()->hash();
  const Bytes unknown(16, 0x42);
  const Bytes instance_id = instance->get_interface_stats().find("transport_id")->as_bin();
  const std::string connection = control().get_next_hop_if_name(destination);
  EXPECT_TRUE(connection.starts_with("TCPInterface[Client on TCP Server/")) << connection;
  // With one hop, the next hop is the destination hash itself.
  EXPECT_EQ(control().get_next_hop(destination), destination);  // one hop: the destination itself
  EXPECT_EQ(control().get_rate_table(), MsgpackValue(MsgpackValue::Array{}));  // no announce rates kept

  struct Case {
    MsgpackValue request;
    MsgpackValue answer;
  };
  // The cases run in order and share state. Retain, unretain and blackhole change what later calls
  // answer, so reordering the cases changes the expected values.
  const std::vector<Case> cases = {
      {Map{{"get", "next_hop"}, {"destination_hash", unknown}}, nullptr},
      {Map{{"get", "next_hop_if_name"}, {"destination_hash", unknown}}, "None"},
      {Map{{"get", "packet_rssi"}, {"packet_hash", Bytes(32, 1)}}, nullptr},
      {Map{{"destination_data", "retain"}, {"destination_hash", destination}}, true},
      {Map{{"destination_data", "used"}, {"destination_hash", destination}}, false},  // retained
      {Map{{"destination_data", "unretain"}, {"destination_hash", destination}}, true},
      {Map{{"destination_data", "used"}, {"destination_hash", destination}}, true},
      {Map{{"destination_data", "used"}, {"destination_hash", unknown}}, false},
      {Map{{"identity_data", "retain"}, {"identity_hash", identity}}, true},
      {Map{{"identity_data", "retain"}, {"identity_hash", unknown}}, false},
      {Map{{"blackhole_identity", unknown}, {"until", nullptr}, {"reason", "spam"}}, true},
      {Map{{"blackhole_identity", unknown}, {"until", nullptr}, {"reason", "spam"}}, nullptr},  // already
      {Map{{"get", "blackholed_identities"}},
       Map{{unknown, Map{{"source", instance_id}, {"until", nullptr}, {"reason", "spam"}}}}},
      {Map{{"get", "is_blackholed"}, {"identity_hash", unknown}}, true},
      {Map{{"unblackhole_identity", unknown}}, true},
      {Map{{"unblackhole_identity", unknown}}, nullptr},  // not any more
      {Map{{"blackhole_identity", Bytes(3, 0)}, {"until", nullptr}, {"reason", nullptr}}, false},
      {Map{{"drop", "path"}, {"destination_hash", unknown}}, false},
      {Map{{"drop", "all_via"}, {"destination_hash", unknown}}, 0},
      {Map{{"drop", "announce_queues"}}, nullptr},
      {Map{{"drop", "path"}, {"destination_hash", destination}}, true},
  };
  for (const auto& c : cases) {
    // The request's packed bytes are printed when an answer differs.
    EXPECT_EQ(call(c.request), c.answer) << RNS::hexrep(RNS::pack(c.request));
  }
}

TEST_F(RpcServer, RefusesBadCallersAndServesTheNextOne) {
  // Calls the reference leaves unanswered: the connection closes without a word.
  const std::vector<MsgpackValue> unanswered = {
      Map{{"get", "no such thing"}},
      Map{{"get", "path_table"}},  // no max_hops
      "not a map",
      Map{{"get", "is_blackholed"}, {"identity_hash", Bytes(3, 0)}},
      Map{{"destination_data", "eat"}, {"destination_hash", Bytes(16, 0)}},
  };
  // Each of these calls must end in RpcError, because the server closes the connection without
  // answering.
  for (const auto& request : unanswered) {
    EXPECT_THROW(call(request), RNS::RpcError) << RNS::hexrep(RNS::pack(request));
  }

  RNS::RpcEndpoint wrong_key = RNS::RpcEndpoint::from_config_dir(dir.str());
  // Flipping one bit of the key is enough to fail the handshake.
  wrong_key.key[0] ^= 1;
  try {
    RNS::InstanceControl(wrong_key).get_link_count();
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const RNS::RpcError& error) {
    EXPECT_NE(std::string(error.what()).find("authentication failed"), std::string::npos) << error.what();
  }

  // A caller announcing a message far over any limit is cut off at once.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading NUL makes this an abstract socket name. The address length covers only the bytes
  // used, since abstract names are not NUL-terminated.
  const std::string path = std::string(1, '\0') + "rns/" + instance_name + "/rpc";
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
            0);
  // A 5-second receive timeout stops the read loop from hanging if the server never closes the
  // connection.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // The length prefix 0x7fffffff is far over the limit, and one payload byte follows it.
  const unsigned char huge[] = {0x7f, 0xff, 0xff, 0xff, 0x00};
  ASSERT_EQ(write(fd, huge, sizeof(huge)), static_cast<ssize_t>(sizeof(huge)));
  char buffer[512];
  ssize_t got = 0;
  ssize_t total = 0;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) total += got;
  EXPECT_EQ(got, 0) << "the connection was not closed";
  EXPECT_GT(total, 0);  // the challenge came first
  close(fd);

  // After all these refusals, the server must still answer a well-formed call.
  EXPECT_EQ(control().get_link_count(), 0u);
}

TEST(RpcServerOverTcp, ServesAtTheInstanceControlPort) {
  TempDir dir;
  const int data_port = free_tcp_port();
  const int control_port = free_tcp_port();
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  shared_instance_type = tcp\n"
                                << "  shared_instance_port = " << data_port << "\n  instance_control_port = " << control_port
                                << "\n";
  auto instance = stack_in(dir);
  auto program = stack_in(dir);
  ASSERT_TRUE(program->is_connected_to_shared_instance());
  // Over TCP the shared instance interface is named after its data port, not after an instance
  // name.
  EXPECT_TRUE(interface_named(program->get_interface_stats(), "Shared Instance[" + std::to_string(data_port) + "]"));
  const auto endpoint = RNS::RpcEndpoint::from_config_dir(dir.str());
  // The endpoint comes from the config's control port on 127.0.0.1.
  EXPECT_EQ(endpoint.display(), "127.0.0.1:" + std::to_string(control_port));
  EXPECT_EQ(RNS::InstanceControl(endpoint).get_link_count(), 0u);
}

TEST(RpcEndpoint, DerivedAsTheReferenceDerivesIt) {
  TempDir dir;
  // A directory with no config and no stored transport identity gives an RpcError.
  EXPECT_THROW(RNS::RpcEndpoint::from_config_dir(dir.str()), RNS::RpcError);  // nothing ever ran here

  struct Case {
    std::string settings;
    std::optional<std::string> socket_name;
    std::uint16_t port;
    std::optional<std::string> key_hex;  // absent: derived from the transport identity
  };
  const std::vector<Case> cases = {
      {"", "default", 37429, std::nullopt},
      {"instance_name = other\n  instance_control_port = 4000\n", "other", 4000, std::nullopt},
      {"shared_instance_type = tcp\n  instance_control_port = 4001\n", std::nullopt, 4001, std::nullopt},
      {"rpc_key = 00ff 10\n", "default", 37429, "00ff10"},
      {"rpc_key = not hex\n", "default", 37429, std::nullopt},  // logged and ignored, as the reference
  };
  const RNS::Identity stored;
  std::filesystem::create_directories(dir / "storage");
  // A stored transport identity is needed so the default key can be derived from it.
  ASSERT_TRUE(stored.to_file((dir / "storage" / "transport_identity").string()));
  for (const auto& c : cases) {
    // The config is rewritten for each case, because opening the ofstream truncates the file.
    std::ofstream(dir / "config") << "[reticulum]\n  " << c.settings;
    const auto endpoint = RNS::RpcEndpoint::from_config_dir(dir.str());
    EXPECT_EQ(endpoint.socket_name, c.socket_name) << c.settings;
    EXPECT_EQ(endpoint.port, c.port) << c.settings;
    // With no valid rpc_key, the expected key is the full hash of the stored identity's private
    // key; a valid rpc_key is read as hex with its spaces ignored.
    const Bytes key = c.key_hex ? RNS::from_hex(*c.key_hex) : RNS::Identity::full_hash(stored.get_private_key());
    EXPECT_EQ(endpoint.key, key) << c.settings;
  }
}

}  // namespace
