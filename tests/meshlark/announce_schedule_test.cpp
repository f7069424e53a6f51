// A server stays findable while the network around it restarts: it announces on an interface as
// soon as that interface reconnects, and again on every interface each announce interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interfaces/tcp_interface.h"
#include "meshlark/server/http_server.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/packet.h"
#include "rns/transport.h"
#include "support/http_stacks.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

bool is_announce(RNS::ByteView frame) { return !frame.empty() && (frame[0] & 0x03) == RNS::Packet::ANNOUNCE; }

meshlark::HttpServer::Options server_options(RNS::Reticulum& stack, const TempDir& dir, double interval) {
  meshlark::HttpServer::Options options;
  options.stack = &stack;
  options.identity_path = (dir / "identity").string();
  options.announce_interval = std::chrono::duration<double>(interval);
  return options;
}

std::shared_ptr<RNS::Interface> tcp_listener(RNS::Reticulum& stack, const std::string& port) {
  return add_config_interfaces(stack, "[interfaces]\n[[Node]]\ntype = TCPServerInterface\nenabled = yes\n"
                                      "listen_ip = 127.0.0.1\nlisten_port = " + port + "\n")
      .at(0);
}

}  // namespace

TEST(AnnounceSchedule, ANodeThatLostItsTablesLearnsTheServerWhenTheLinkReconnects) {
  TemporaryHome home;
  auto node = std::make_unique<TestStack>();
  auto listener = tcp_listener(**node, "0");
  const auto port = std::to_string(std::static_pointer_cast<RNS::TcpServerInterface>(listener)->port());
  TestStack server_stack;
  auto uplink = add_config_interfaces(*server_stack, "[interfaces]\n[[Uplink]]\ntype = TCPClientInterface\n"
                                                     "enabled = yes\ntarget_host = 127.0.0.1\ntarget_port = " +
                                                         port + "\n")
                    .at(0);
  ASSERT_TRUE(wait_on_core(*server_stack, [&] { return uplink->online; }));
  meshlark::HttpServer server(80, server_options(*server_stack, server_stack.dir, 0));
  server.start();
  const RNS::Bytes destination = RNS::from_hex(*server.destination_hash());
  ASSERT_TRUE(wait_on_core(**node, [&] { return RNS::Transport::has_path(**node, destination); }, 5s));

  // The node restarts with empty tables on the same port; only the server's link coming back
  // can tell it where the server is (the announce interval is off).
  listener.reset();
  node.reset();
  node = std::make_unique<TestStack>();
  tcp_listener(**node, port);
  EXPECT_TRUE(wait_on_core(**node, [&] { return RNS::Transport::has_path(**node, destination); }, 15s));
}

TEST(AnnounceSchedule, AnnouncesOnEveryIntervalUntilStopped) {
  TemporaryHome home;
  TestStack server_stack;
  TestStack neighbour;
  auto [server_end, neighbour_end] = RNS::connect_in_memory(*server_stack, *neighbour);
  std::atomic<int> announces{0};
  server_end->set_observer([&](RNS::ByteView frame) { announces += is_announce(frame) ? 1 : 0; });

  meshlark::HttpServer server(80, server_options(*server_stack, server_stack.dir, 0.2));
  server.start();
  // One at start, then one each interval.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (announces.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(announces.load(), 4);
  server.stop();
  const int at_stop = announces.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(announces.load(), at_stop);
}
