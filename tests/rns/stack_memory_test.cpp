// Two stacks in one process joined by in-memory interfaces: announces, paths, links, buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "link/link_state.h"
#include "rns/link.h"
#include "rns/packet.h"
#include "rns/transport.h"
#include "support/link_pair.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

struct TwoStacks : ::testing::Test {
  TestStack server;
  TestStack client;
};

// Both directions at once; each end gets exactly what the other sent.
void exchange(LinkPair& pair, std::size_t size) {
  const auto upload = pseudo_random_bytes(size, 1);
  const auto download = pseudo_random_bytes(size, 2);
  auto sending = std::async(std::launch::async, [&] {
    pair.server_writer().write(download);
    pair.server_writer().close();
  });
  pair.client_writer().write(upload);
  pair.client_writer().close();
  ASSERT_TRUE(pair.at_server().wait_end(120s)) << pair.at_server().data().size();
  ASSERT_TRUE(pair.at_client().wait_end(120s)) << pair.at_client().data().size();
  sending.get();
  EXPECT_EQ(pair.at_server().data(), upload);
  EXPECT_EQ(pair.at_client().data(), download);
}

// The same, then a teardown from the client that both ends see.
void exchange_and_close(LinkPair& pair, std::size_t size) {
  exchange(pair, size);
  pair.client_link().teardown();
  EXPECT_TRUE(pair.wait_client_closed(10s));
  // Over a lossy link the close packet may be lost; the server then closes on staleness.
  EXPECT_TRUE(pair.wait_server_closed(60s));
  EXPECT_EQ(pair.client_link().status(), RNS::Link::CLOSED);
}

}  // namespace

TEST_F(TwoStacks, PathToAnnouncedDestinationAndRecall) {
  RNS::connect_in_memory(*server, *client);
  RNS::Identity identity;
  RNS::Destination destination(*server, identity, RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP", {"80"});
  destination.announce();
  ASSERT_TRUE(RNS::Transport::await_path(*client, destination.hash(), 5.0));
  EXPECT_EQ(RNS::Transport::hops_to(*client, destination.hash()), 1);
  auto recalled = RNS::Identity::recall(*client, destination.hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->get_public_key(), identity.get_public_key());
}

TEST_F(TwoStacks, PathRequestIsAnsweredForLocalDestination) {
  RNS::connect_in_memory(*server, *client);
  RNS::Destination destination(*server, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP", {"80"});
  // No announce: the client's path request alone must bring the answer.
  ASSERT_TRUE(RNS::Transport::await_path(*client, destination.hash(), 5.0));
  EXPECT_FALSE(RNS::Transport::await_path(*client, RNS::Bytes(16, 0xAB), 0.5));
}

TEST_F(TwoStacks, LinkCarriesBuffersBothWaysAndTearsDown) {
  RNS::connect_in_memory(*server, *client);
  LinkPair pair(server, client);
  EXPECT_EQ(pair.client_link().mtu(), 8192u);  // the TCP figure the in-memory link mimics
  exchange_and_close(pair, 1 << 20);
}

TEST_F(TwoStacks, LossyDuplicatingReorderingLinkStillDeliversEverythingInOrder) {
  RNS::MemoryLinkOptions lossy;
  lossy.faults.drop = 0.05;
  lossy.faults.duplicate = 0.05;
  lossy.faults.reorder = 0.05;
  lossy.faults.seed = 7;
  RNS::connect_in_memory(*server, *client, lossy);
  LinkPair pair(server, client);
  exchange_and_close(pair, 4 << 20);
}

TEST_F(TwoStacks, ShapedLinkCarriesBothWaysInTurnsAtItsBitrate) {
  // A lossy half-duplex radio: both directions share the air, so the exchange takes at least
  // the air time of everything sent both ways, and still arrives whole and in order. At this
  // bitrate the interfaces have no hardware MTU: the link request's MTU signalling is dropped on
  // arrival, and the link must still come up.
  constexpr std::uint64_t kBitrate = 50'000;
  RNS::connect_in_memory(*server, *client, shaped({.bitrate = kBitrate, .latency = 20ms, .loss = 0.03, .half_duplex = true, .seed = 3}));
  LinkPair pair(server, client);
  constexpr std::size_t kSize = 4096;
  const auto started = std::chrono::steady_clock::now();
  exchange(pair, kSize);
  const double air_seconds = 2.0 * kSize * 8 / kBitrate;
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), air_seconds);
}

TEST_F(TwoStacks, DataProvenBeforeATeardownStillReachesTheReader) {
  RNS::connect_in_memory(*server, *client);
  LinkPair pair(server, client);
  // The server's program reads nothing until the sender, told everything was delivered, has
  // closed the link: what the stack kept must still reach the reader.
  pair.at_server().hold();
  const auto data = pseudo_random_bytes(500'000, 5);
  pair.client_writer().write(data);
  pair.client_writer().flush();
  ASSERT_TRUE(pair.client_link().get_channel().wait_idle(30.0));
  pair.client_link().teardown();
  // (The server's closed callback waits behind the held ready call on the link's queue.)
  for (int i = 0; i < 1000 && pair.server_link().status() != RNS::Link::CLOSED; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pair.server_link().status(), RNS::Link::CLOSED);
  pair.at_server().release();
  ASSERT_TRUE(pair.at_server().wait_end(30s));
  EXPECT_EQ(pair.at_server().data(), data);
}

// A proof of a received channel packet waits for the peer's next channel packet, or failing one
// for LinkState::PROOF_HOLD: a reference sender registers a packet's receipt only after writing
// it, and drops a proof that comes sooner.
TEST_F(TwoStacks, AProofWaitsForThePeersNextChannelPacketOrItsHold) {
  using Clock = std::chrono::steady_clock;
  auto [client_end, server_end] = RNS::connect_in_memory(*client, *server);
  LinkPair pair(server, client);
  struct Seen {
    std::mutex mutex;
    std::vector<Clock::time_point> data_sent;    // channel packets the client sent
    std::vector<Clock::time_point> proofs_sent;  // proofs the server sent
  };
  auto seen = std::make_shared<Seen>();
  const auto is_channel_data = [](RNS::ByteView frame) {
    return frame.size() > 19 && (frame[0] & 0x03) == RNS::Packet::DATA && frame[18] == RNS::Packet::CHANNEL;
  };
  client_end->set_observer([seen, is_channel_data](RNS::ByteView frame) {
    std::lock_guard lock(seen->mutex);
    if (is_channel_data(frame)) seen->data_sent.push_back(Clock::now());
  });
  server_end->set_observer([seen](RNS::ByteView frame) {
    std::lock_guard lock(seen->mutex);
    if ((frame[0] & 0x03) == RNS::Packet::PROOF) seen->proofs_sent.push_back(Clock::now());
  });
  const auto proofs = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->proofs_sent.size();
  };
  // A lone packet: its proof is held for the hold time.
  pair.client_writer().write(pseudo_random_bytes(100, 1));
  pair.client_writer().flush();
  for (int i = 0; i < 500 && proofs() < 1; ++i) std::this_thread::sleep_for(2ms);
  // Two packets sent back to back (a full message, 8103 bytes on this 8192-byte link, and a
  // tail): the first one's proof goes once the second arrived.
  pair.client_writer().write(pseudo_random_bytes(8103 + 100, 2));
  pair.client_writer().flush();
  for (int i = 0; i < 500 && proofs() < 3; ++i) std::this_thread::sleep_for(2ms);

  {
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->data_sent.size(), 3u);
    ASSERT_EQ(seen->proofs_sent.size(), 3u);
    const auto hold = std::chrono::duration<double>(RNS::LinkState::PROOF_HOLD);
    EXPECT_GE(seen->proofs_sent[0] - seen->data_sent[0], hold);
    EXPECT_GE(seen->proofs_sent[1], seen->data_sent[2]);  // never before the next packet was sent
    EXPECT_GE(seen->proofs_sent[2] - seen->data_sent[2], hold);
  }
  // A lone packet whose receiver ends the link at once: its proof still goes, before the link
  // does, so the sender does not send it again into a closed link.
  pair.client_writer().write(pseudo_random_bytes(100, 3));
  pair.client_writer().flush();
  for (int i = 0; i < 500 && pair.at_server().data().size() < 100 + 8103 + 100 + 100; ++i) std::this_thread::sleep_for(1ms);
  pair.server_link().teardown();
  ASSERT_TRUE(pair.wait_server_closed(10s));
  EXPECT_EQ(proofs(), 4u);
}
