// Link MTU discovery across a relay, by the reference's per-path rules: a link carries the least
// MTU any hop on its path carries, and a hop too slow to take part leaves it at the base MTU.
#include <gtest/gtest.h>

#include "rns/interfaces/memory_interface.h"
#include "rns/packet.h"
#include "support/link_pair.h"
#include "support/stacks.h"

using namespace testing_support;

TEST(LinkMtu, TheLeastOfEveryHopOnThePath) {
  struct Case {
    std::uint64_t client_hop_bitrate;
    std::uint64_t server_hop_bitrate;
    std::size_t mtu;
  };
  // Hardware MTUs by bitrate: 1 Gbit/s 524288, 50 Mbit/s 16384, 9600 bit/s none (a radio's).
  for (const Case& c : {Case{1'000'000'000, 1'000'000'000, 524'288}, Case{1'000'000'000, 50'000'000, 16'384},
                        Case{50'000'000, 1'000'000'000, 16'384}, Case{1'000'000'000, 9'600, RNS::Packet::MTU}}) {
    SCOPED_TRACE(std::to_string(c.client_hop_bitrate) + " then " + std::to_string(c.server_hop_bitrate));
    TestStack server;
    TestStack relay(true);
    TestStack client;
    auto client_hop = RNS::connect_in_memory(*client, *relay, {.name = "client hop", .bitrate = c.client_hop_bitrate});
    RNS::connect_in_memory(*relay, *server, {.name = "server hop", .bitrate = c.server_hop_bitrate});
    // A gateway looks for paths its clients ask after, so the client finds the server's.
    wait_on_core(*relay, [&] {
      client_hop.second->mode = RNS::Interface::MODE_GATEWAY;
      return true;
    });
    LinkPair pair(server, client, 2);
    EXPECT_EQ(pair.client_link().mtu(), c.mtu);
    EXPECT_EQ(pair.server_link().mtu(), c.mtu);
  }
}
