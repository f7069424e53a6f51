// Bad input reaching a running stack is dropped with a log line; the stack and its links go on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include "channel/channel_state.h"
#include "core/stack.h"
#include "handle_access.h"
#include "link/link_state.h"
#include "rns/announce.h"
#include "rns/destination.h"
#include "rns/destination_names.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/link_crypto.h"
#include "rns/packet.h"
#include "rns/transport.h"
#include "support/link_pair.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

RNS::Bytes packed(RNS::Packet packet) { return packet.pack(); }

struct FaultyInput : ::testing::Test {
  TestStack server;
  TestStack client;
  std::shared_ptr<RNS::MemoryInterface> server_side;
  std::shared_ptr<RNS::MemoryInterface> client_side;
  void SetUp() override { std::tie(server_side, client_side) = RNS::connect_in_memory(*server, *client); }

  // After the bad input, a fresh exchange over a fresh link must still work.
  void expect_still_working() {
    LinkPair pair(server, client);
    const auto data = pseudo_random_bytes(100000, 3);
    pair.client_writer().write(data);
    pair.client_writer().close();
    ASSERT_TRUE(pair.at_server().wait_end(30s));
    EXPECT_EQ(pair.at_server().data(), data);
  }
};

}  // namespace

TEST_F(FaultyInput, GarbageFramesAndMalformedPacketsAreDropped) {
  std::mt19937 random(5);
  std::vector<RNS::Bytes> frames = {{}, {0x00}, RNS::Bytes(18, 0x00), RNS::Bytes(600, 0x41)};
  RNS::Bytes too_many_hops(40, 0x00);
  too_many_hops[1] = 200;
  frames.push_back(too_many_hops);
  RNS::Bytes with_access_code(40, 0x00);
  with_access_code[0] = 0x80;
  frames.push_back(with_access_code);
  RNS::Bytes header_2_too_short(30, 0x00);
  header_2_too_short[0] = 0x40;
  frames.push_back(header_2_too_short);
  for (int i = 0; i < 2000; ++i) {
    RNS::Bytes frame(std::uniform_int_distribution<std::size_t>(0, 700)(random));
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    frames.push_back(std::move(frame));
  }
  for (const auto& frame : frames) server_side->inject(frame);
  expect_still_working();
}

TEST_F(FaultyInput, AnnouncesWithBadSignatureOrForeignHashAreRejected) {
  RNS::Identity identity;
  RNS::Destination destination(*server, identity, RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP", {"80"});
  RNS::Packet announce = RNS::Announce::build_packet(identity, destination.hash(), RNS::name_hash("HTTP", {"80"}),
                                                     RNS::Announce::make_random_hash());
  // A flipped signature byte, and a valid signature over a name that does not give this hash.
  RNS::Packet bad_signature = announce;
  bad_signature.data[100] ^= 0x01;
  RNS::Packet foreign_hash = RNS::Announce::build_packet(identity, destination.hash(), RNS::name_hash("HTTP", {"81"}),
                                                         RNS::Announce::make_random_hash());
  client_side->inject(packed(bad_signature));
  client_side->inject(packed(foreign_hash));
  EXPECT_FALSE(RNS::Transport::has_path(*client, destination.hash()));
  EXPECT_FALSE(RNS::Identity::recall(*client, destination.hash()));
  client_side->inject(packed(announce));
  EXPECT_TRUE(RNS::Transport::has_path(*client, destination.hash()));
}

TEST_F(FaultyInput, BadLinkTrafficLeavesTheLinkWorking) {
  LinkPair pair(server, client);
  const RNS::Bytes link_id = pair.client_link().link_id();
  std::mt19937 random(9);
  auto noise = [&](std::size_t size) {
    RNS::Bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
  };
  std::vector<RNS::Packet> bad = {
      // Traffic for a link nobody has.
      RNS::LinkCrypto::link_packet(noise(16), RNS::Packet::DATA, RNS::Packet::CHANNEL, noise(64)),
      // Packets on the live link that do not decrypt.
      RNS::LinkCrypto::link_packet(link_id, RNS::Packet::DATA, RNS::Packet::CHANNEL, noise(80)),
      RNS::LinkCrypto::link_packet(link_id, RNS::Packet::DATA, RNS::Packet::LINKCLOSE, noise(80)),
      RNS::LinkCrypto::link_packet(link_id, RNS::Packet::DATA, RNS::Packet::NONE, noise(20)),
      // A proof whose signature is wrong, and a link request proof out of place.
      RNS::LinkCrypto::link_packet(link_id, RNS::Packet::PROOF, RNS::Packet::NONE, noise(96)),
      RNS::LinkCrypto::lrproof_packet(link_id, noise(99)),
  };
  for (auto& packet : bad) server_side->inject(packed(packet));

  // Envelopes that decrypt but cannot be what they claim, sent over the real link.
  auto& state = *RNS::HandleAccess::state(pair.client_link());
  state.stack().loop.call([&] {
    state.send(RNS::Packet::CHANNEL, RNS::Bytes{0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01});  // length says 65535
    state.send(RNS::Packet::CHANNEL, RNS::Bytes{0x12});                                      // shorter than a header
  });

  const auto data = pseudo_random_bytes(300000, 4);
  pair.client_writer().write(data);
  pair.client_writer().close();
  ASSERT_TRUE(pair.at_server().wait_end(30s));
  EXPECT_EQ(pair.at_server().data(), data);
  EXPECT_EQ(pair.server_link().status(), RNS::Link::ACTIVE);
}
