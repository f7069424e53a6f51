// AutoInterface discovery without a network: addresses and tokens against the reference's
// formulas, the duplicate window, and peer bookkeeping on a manual clock.
#include <gtest/gtest.h>

#include "interfaces/auto_peering.h"

using namespace RNS;
using asio::ip::make_address_v6;

namespace {

// Own address of the adopted eth0 device, and the address of another device on the link.
const auto kOwn = make_address_v6("fe80::1");
const auto kOther = make_address_v6("fe80::2");

// A datagram that carries a device's discovery token.
Bytes token_of(const asio::ip::address_v6& address, std::string_view group = "reticulum") {
  // Uses the default group reticulum unless another is given, the same group the fixture's peering
  // is built with.
  return AutoPeering::discovery_token(group, address);
}

// The token a device multicasts, empty for a device not adopted.
Bytes token_sent(const AutoPeering& peering, const std::string& device) {
  auto token = peering.token(device);
  return token ? Bytes(token->begin(), token->end()) : Bytes{};
}

}  // namespace

TEST(AutoPeering, MulticastAddressFollowsTheGroupHash) {
  EXPECT_EQ(AutoPeering::multicast_address("reticulum", AutoPeering::MULTICAST_TEMPORARY_ADDRESS_TYPE,
                                           AutoPeering::SCOPE_LINK),
            "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1");
  EXPECT_EQ(AutoPeering::multicast_address("meshlark", AutoPeering::MULTICAST_PERMANENT_ADDRESS_TYPE,
                                           AutoPeering::SCOPE_SITE),
            "ff05:0:ce48:15f4:10c9:cb56:b8fa:9871");
  // Groups below 0x100 keep two digits, as the reference writes them.
  EXPECT_EQ(AutoPeering::multicast_address("g14", '1', '2'), "ff12:0:d5:f9ea:58f2:d3e6:c7b:3c70");
}

TEST(AutoPeering, TokenHashesTheGroupAndTheAddressTextWithoutScope) {
  EXPECT_EQ(hexrep(token_of(kOwn)), "97b25576749ea936b0d8a8536ffaf442d157cf47d460dcf13c48b7bd18b6c163");
  EXPECT_EQ(hexrep(token_of(make_address_v6("fe80::fc:ff:fe00:1"))),
            "f04a7afbf3f3dfa9b000cbd53f5a711a69327d5351ea57a6c53dd3efa1f8b3e4");
  EXPECT_EQ(token_of(make_address_v6("fe80::1%7")), token_of(kOwn));
  EXPECT_NE(token_of(kOwn, "other"), token_of(kOwn));
}

TEST(DuplicateWindow, CountsAnIdenticalDatagramOnceWithinItsLifetime) {
  DuplicateWindow window;
  const Bytes packet(100, 0x42);
  // The first arrival is new; a repeat half a second later is a duplicate, and different bytes at
  // the same moment are new.
  EXPECT_FALSE(window.seen(packet, 10.0));
  EXPECT_TRUE(window.seen(packet, 10.5));
  EXPECT_FALSE(window.seen(Bytes(100, 0x43), 10.5));
  // Lifetime counts from the first arrival, and the boundary itself is outside it.
  EXPECT_FALSE(window.seen(packet, 10.75));
  EXPECT_TRUE(window.seen(packet, 11.0));

  // Only the last LENGTH datagrams are remembered.
  DuplicateWindow crowded;
  EXPECT_FALSE(crowded.seen(packet, 0));
  for (std::size_t i = 0; i < DuplicateWindow::LENGTH; ++i) {
    EXPECT_FALSE(crowded.seen(Bytes{static_cast<std::uint8_t>(i)}, 0.1));
  }
  // LENGTH newer datagrams have pushed the first one out, so it reads as new again although only
  // 0.2 s passed.
  EXPECT_FALSE(crowded.seen(packet, 0.2));
}

struct Peering : ::testing::Test {
  AutoPeering peering{"reticulum"};
  // Every test starts with eth0 adopted at kOwn at time 0.
  void SetUp() override { peering.adopt("eth0", kOwn, 0.0); }
};

TEST_F(Peering, TokensMakePeersAndOwnTokensAreEchoes) {
  EXPECT_EQ(token_sent(peering, "eth0"), token_of(kOwn));
  EXPECT_FALSE(peering.token("wlan0"));

  using Heard = AutoPeering::Heard;
  // A valid token from a new address makes a peer; the same one again only refreshes it, and the
  // device's own token heard back is an echo, not a peer.
  EXPECT_EQ(peering.discovery_received(token_of(kOther), kOther, "eth0", 1.0), Heard::NEW_PEER);
  EXPECT_EQ(peering.discovery_received(token_of(kOther), kOther, "eth0", 2.0), Heard::KNOWN_PEER);
  EXPECT_EQ(peering.discovery_received(token_of(kOwn), kOwn, "eth0", 2.0), Heard::ECHO);
  // The token must belong to the sender and the group; anything after it is ignored.
  Bytes padded = token_of(make_address_v6("fe80::3"));
  padded.push_back(0x00);
  EXPECT_EQ(peering.discovery_received(padded, make_address_v6("fe80::3"), "eth0", 2.0), Heard::NEW_PEER);
  // A token is tied to the address that sent it and to the group, and cut short of its full length
  // it is rejected.
  EXPECT_EQ(peering.discovery_received(token_of(kOther), make_address_v6("fe80::4"), "eth0", 2.0), Heard::INVALID_TOKEN);
  EXPECT_EQ(peering.discovery_received(token_of(kOther, "other"), kOther, "eth0", 2.0), Heard::INVALID_TOKEN);
  EXPECT_EQ(peering.discovery_received(ByteView(token_of(kOther)).first(31), kOther, "eth0", 2.0),
            Heard::INVALID_TOKEN);
  // Only kOther and fe80::3 became peers; peers are keyed by address bytes and remember the device
  // they were heard on.
  EXPECT_EQ(peering.peers().size(), 2u);
  EXPECT_EQ(peering.peers().at(kOther.to_bytes()).device, "eth0");
}

TEST_F(Peering, DataComesOnlyFromPeersAndOnlyOnce) {
  const Bytes packet(60, 0x11);
  EXPECT_FALSE(peering.data_received(packet, kOther, 1.0));  // not a peer yet
  peering.discovery_received(token_of(kOther), kOther, "eth0", 1.0);
  EXPECT_TRUE(peering.data_received(packet, kOther, 1.1));
  EXPECT_FALSE(peering.data_received(packet, kOther, 1.2));  // the same datagram via another device
  // At 2.0 the earlier copy has left the duplicate window, so the same bytes count again.
  EXPECT_TRUE(peering.data_received(packet, kOther, 2.0));
}

TEST_F(Peering, PeersTimeOutUnlessHeardAndGetReversePeeringTokens) {
  peering.discovery_received(token_of(kOther), kOther, "eth0", 0.0);
  auto jobs = peering.run_jobs(5.0);
  EXPECT_TRUE(jobs.reverse_peering.empty());  // 5.2 s after we first heard it
  jobs = peering.run_jobs(5.3);
  ASSERT_EQ(jobs.reverse_peering.size(), 1u);
  EXPECT_EQ(jobs.reverse_peering[0].first, kOther.to_bytes());
  EXPECT_EQ(jobs.reverse_peering[0].second, "eth0");
  // After the token sent at 5.3, the next one is not yet due at 10.0 but is by 10.6.
  EXPECT_TRUE(peering.run_jobs(10.0).reverse_peering.empty());
  EXPECT_EQ(peering.run_jobs(10.6).reverse_peering.size(), 1u);

  // Data keeps a peer alive as tokens do.
  EXPECT_TRUE(peering.data_received(Bytes(30, 0x01), kOther, 20.0));
  // Last heard through data at 20.0, the peer survives at 42.0 and is gone at 42.1, so it times
  // out a little over 22 s after it was last heard.
  EXPECT_TRUE(peering.run_jobs(42.0).timed_out.empty());
  jobs = peering.run_jobs(42.1);
  ASSERT_EQ(jobs.timed_out.size(), 1u);
  EXPECT_EQ(jobs.timed_out[0].first, kOther.to_bytes());
  EXPECT_TRUE(peering.peers().empty());
  // The removed peer gets no reverse-peering token in the same run.
  EXPECT_TRUE(jobs.reverse_peering.empty());
}

TEST_F(Peering, FollowsMulticastEchoesPerDevice) {
  auto jobs = peering.run_jobs(4.0);
  // Adopted at 0.0 and never echoed: at 4.0 the device is reported as never echoed, at 8.0 as
  // having lost its carrier, and neither report repeats.
  EXPECT_EQ(jobs.never_echoed, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(jobs.carrier_lost.empty());
  jobs = peering.run_jobs(8.0);
  EXPECT_EQ(jobs.carrier_lost, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(jobs.never_echoed.empty());  // reported once
  EXPECT_TRUE(peering.run_jobs(12.0).carrier_lost.empty());

  // Hearing its own token at 13.0 makes the device recover at the next run, reported once.
  peering.discovery_received(token_of(kOwn), kOwn, "eth0", 13.0);
  jobs = peering.run_jobs(16.0);
  EXPECT_EQ(jobs.carrier_recovered, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(peering.run_jobs(17.0).carrier_recovered.empty());
}

TEST_F(Peering, ForgettingADeviceDropsItsPeersAndANewAddressChangesItsToken) {
  peering.adopt("wlan0", make_address_v6("fe80::a"), 0.0);
  peering.discovery_received(token_of(kOther), kOther, "eth0", 1.0);
  peering.discovery_received(token_of(make_address_v6("fe80::b")), make_address_v6("fe80::b"), "wlan0", 1.0);
  // Forgetting wlan0 drops the peer heard on it and its token; the eth0 peer stays.
  peering.forget("wlan0");
  EXPECT_EQ(peering.peers().size(), 1u);
  EXPECT_FALSE(peering.token("wlan0"));

  // Adopting eth0 again with a new address replaces its token, and the old own address kOwn is
  // then an ordinary new peer.
  peering.adopt("eth0", make_address_v6("fe80::5"), 2.0);
  EXPECT_EQ(token_sent(peering, "eth0"), token_of(make_address_v6("fe80::5")));
  EXPECT_EQ(peering.discovery_received(token_of(kOwn), kOwn, "eth0", 2.0), AutoPeering::Heard::NEW_PEER);
}
