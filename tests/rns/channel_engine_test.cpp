/*
 * Tests the reliable channel's two halves through a fake outlet: receiving, where an envelope is
 * accepted, ordered, kept in a ring or left unproven; sending, where the window adapts, envelopes
 * time out and are sent again and the sequence stays within reach of the oldest unproven one; and
 * both joined over a lossy, reordering link. Payloads carry their own sequence as two big-endian
 * bytes, so a RecordingSink's list of delivered numbers shows order directly. The sending side
 * learns of delivery only when the test calls prove on the outlet.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "channel/be16.h"
#include "channel/channel_engine.h"
#include "channel/channel_exception.h"
#include "channel/envelope.h"
#include "support/fake_channel_outlet.h"

using RNS::ByteView;
using RNS::Bytes;
using RNS::CEType;
using RNS::ChannelEngine;
using RNS::ChannelException;
using RNS::Delivery;
using testing_support::FakeChannelOutlet;

namespace {

constexpr std::uint16_t MSGTYPE = 0x0101;

Bytes numbered(std::uint16_t number) {
  Bytes payload;
  RNS::append_be16(payload, number);
  return payload;
}

// The payload repeats the sequence, so the sink records which envelope was delivered.
Bytes envelope(std::uint16_t sequence, std::uint16_t msgtype = MSGTYPE) {
  return RNS::Envelope::pack(msgtype, sequence, numbered(sequence));
}

// Returns the error type send throws; the value after ADD_FAILURE only lets the test carry on.
CEType send_error(ChannelEngine& channel, std::size_t payload_size = 2) {
  try {
    channel.send(MSGTYPE, Bytes(payload_size));
  } catch (const ChannelException& error) {
    return error.type();
  }
  ADD_FAILURE() << "send did not throw";
  return CEType::ME_NO_MSG_TYPE;
}

// Records the numbers of delivered messages; a 1-byte payload stands for a malformed message.
class RecordingSink : public RNS::MessageSink {
 public:
  // accepts screens envelopes before they are kept and deliver runs when their turn comes; a
  // 1-byte payload fails both.
  bool accepts(ByteView payload) override { return payload.size() != 1; }
  Delivery deliver(ByteView payload) override {
    if (payload.size() == 1) return Delivery::Rejected;
    // Refused, unlike Rejected, leaves the envelope kept and pauses delivery until resume is
    // called.
    if (full) return Delivery::Refused;
    delivered.push_back(RNS::read_be16(payload, 0));
    // Lets a test call resume from inside a delivery.
    if (on_deliver) on_deliver();
    return Delivery::Taken;
  }

  std::vector<std::uint16_t> delivered;
  bool full = false;
  std::function<void()> on_deliver;
};

struct Receiver {
  Receiver() { channel.register_message_type(MSGTYPE, sink); }

  // Delivers sequences 0..next-1 so that the next expected one is `next`.
  void start_at(std::uint16_t next) {
    // Each envelope arrives in order, so all are delivered and sequence next becomes the one
    // expected; the sink is then cleared so only a case's own arrivals are recorded.
    for (std::uint32_t sequence = 0; sequence < next; ++sequence) {
      channel.receive(envelope(static_cast<std::uint16_t>(sequence)));
    }
    sink.delivered.clear();
  }

  FakeChannelOutlet outlet;
  ChannelEngine channel{outlet};
  RecordingSink sink;
};

// Sends and proves messages one at a time.
void deliver_messages(FakeChannelOutlet& outlet, ChannelEngine& channel, int count) {
  for (int i = 0; i < count; ++i) {
    // Each message is proven before the next is sent, so the window only ever sees deliveries.
    channel.send(MSGTYPE, numbered(0));
    outlet.prove(channel, outlet.last().id);
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Receiving

struct ArrivalCase {
  const char* name;
  std::uint16_t next_expected;
  std::vector<std::uint16_t> arrivals;
  std::vector<bool> proven;
  std::vector<std::uint16_t> delivered;
  std::size_t held;
};

TEST(ChannelReceive, AcceptsOrdersAndProvesLikeTheReference) {
  // Each case gives the next expected sequence, the arrival order, whether each arrival was
  // proven, what was delivered and how many envelopes stay in the ring. Envelopes up to 48 beyond
  // the expected one are kept; with 65530 expected that reaches 42 across the wrap, so 42 is kept
  // and 43 is not. An old duplicate such as 10 with 1000 expected is proven again without
  // delivery, but a fresh channel has nothing behind it, so 65535 there is unproven.
  const std::vector<ArrivalCase> cases = {
      {"in order", 0, {0, 1, 2}, {true, true, true}, {0, 1, 2}, 0},
      {"out of order", 0, {1, 0}, {true, true}, {0, 1}, 0},
      {"duplicates of delivered and kept", 0, {0, 0, 2, 2, 1, 2}, {true, true, true, true, true, true}, {0, 1, 2}, 0},
      {"N+48 kept, N+49 not", 100, {148, 149, 100}, {true, false, true}, {100}, 1},
      {"wrap in scrambled order", 65534, {0, 65535, 1, 65534}, {true, true, true, true}, {65534, 65535, 0, 1}, 0},
      {"window across the wrap", 65530, {42, 43}, {true, false}, {}, 1},
      {"long-delivered duplicate proven again", 1000, {10}, {true}, {}, 0},
      {"fresh channel has nothing behind it", 0, {65535, 49, 48}, {false, false, true}, {}, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Receiver receiver;
    receiver.start_at(test.next_expected);
    std::vector<bool> proven;
    for (auto sequence : test.arrivals) proven.push_back(receiver.channel.receive(envelope(sequence)));
    EXPECT_EQ(proven, test.proven);
    EXPECT_EQ(receiver.sink.delivered, test.delivered);
    EXPECT_EQ(receiver.channel.rx_ring_size(), test.held);
  }
}

TEST(ChannelReceive, LeavesUnregisteredTypesUnprovenUntilRegistered) {
  Receiver receiver;
  // An unregistered type is left unproven, and the later sequence 1 is kept but waits for 0.
  EXPECT_FALSE(receiver.channel.receive(envelope(0, 0x0202)));
  EXPECT_TRUE(receiver.channel.receive(envelope(1)));
  EXPECT_TRUE(receiver.sink.delivered.empty()) << "1 waits for 0";

  RecordingSink late;
  receiver.channel.register_message_type(0x0202, late);
  // Once the type is registered, the same envelope is accepted and both are delivered in order.
  EXPECT_TRUE(receiver.channel.receive(envelope(0, 0x0202))) << "the sender's retransmission";
  EXPECT_EQ(late.delivered, std::vector<std::uint16_t>{0});
  EXPECT_EQ(receiver.sink.delivered, std::vector<std::uint16_t>{1});

  try {
    receiver.channel.register_message_type(0xF000, late);
    FAIL() << "reserved type registered";
  } catch (const ChannelException& error) {
    EXPECT_EQ(error.type(), CEType::ME_INVALID_MSG_TYPE);
  }
}

TEST(ChannelReceive, LeavesMalformedMessagesUnproven) {
  Receiver receiver;
  const Bytes malformed_first = RNS::Envelope::pack(MSGTYPE, 0, Bytes{0xEE});
  const Bytes malformed_later = RNS::Envelope::pack(MSGTYPE, 1, Bytes{0xEE});
  Bytes mislabelled = envelope(0);
  mislabelled[5] = 3;
  EXPECT_FALSE(receiver.channel.receive(malformed_first)) << "rejected on delivery";
  // accepts already refuses sequence 1's 1-byte payload, so it is not kept in the ring.
  EXPECT_FALSE(receiver.channel.receive(malformed_later)) << "rejected before being kept";
  EXPECT_FALSE(receiver.channel.receive(mislabelled));
  // Three bytes, too few for a whole envelope, are left unproven too.
  EXPECT_FALSE(receiver.channel.receive(Bytes{0x01, 0x01, 0x00}));
  EXPECT_EQ(receiver.channel.rx_ring_size(), 0u);
  // Nothing was kept or delivered, so 0 is still expected: 1 waits in the ring until 0 arrives and
  // both are delivered.
  EXPECT_TRUE(receiver.channel.receive(envelope(1)));
  EXPECT_TRUE(receiver.channel.receive(envelope(0)));
  EXPECT_EQ(receiver.sink.delivered, (std::vector<std::uint16_t>{0, 1}));
}

TEST(ChannelReceive, RefusingConsumerPausesDeliveryWithinTheRing) {
  Receiver receiver;
  receiver.sink.full = true;
  // Sequences 0 to 48, 49 envelopes, fill the ring while the sink refuses each.
  for (std::uint16_t sequence = 0; sequence <= 48; ++sequence) {
    EXPECT_TRUE(receiver.channel.receive(envelope(sequence))) << sequence;
  }
  EXPECT_FALSE(receiver.channel.receive(envelope(49))) << "beyond the ring: left for a retransmission";
  EXPECT_EQ(receiver.channel.rx_ring_size(), ChannelEngine::RX_RING_SLOTS);
  EXPECT_TRUE(receiver.channel.is_delivery_paused());
  EXPECT_TRUE(receiver.channel.receive(envelope(0))) << "a kept duplicate is proven again";

  receiver.channel.resume();
  EXPECT_TRUE(receiver.sink.delivered.empty()) << "still full";

  // The consumer frees room and resumes from inside its own delivery, as a reader read inline.
  receiver.sink.full = false;
  // Each successful delivery calls resume again, so the whole ring drains in order from one call.
  receiver.sink.on_deliver = [&] { receiver.channel.resume(); };
  receiver.channel.resume();
  ASSERT_EQ(receiver.sink.delivered.size(), 49u);
  for (std::uint16_t sequence = 0; sequence <= 48; ++sequence) EXPECT_EQ(receiver.sink.delivered[sequence], sequence);
  EXPECT_EQ(receiver.channel.rx_ring_size(), 0u);
  EXPECT_TRUE(receiver.channel.receive(envelope(49)));
  EXPECT_EQ(receiver.sink.delivered.back(), 49);
}

// A sender whose envelopes the ring holds proven may run 49 further: those are parked unproven
// and proven (every packet that carried them) once the ring moves on far enough to keep them.
TEST(ChannelReceive, EnvelopesBeyondAHeldRingAreProvenOnceKept) {
  Receiver receiver;
  receiver.sink.full = true;
  for (std::uint16_t sequence = 0; sequence <= 48; ++sequence) ASSERT_TRUE(receiver.channel.receive(envelope(sequence)));
  // Packets given as the second argument to receive are the ones proven late; 49 and its
  // retransmission arrive as separate packets.
  const Bytes first{0x49, 1};
  const Bytes again{0x49, 2};
  const Bytes last{0x97};
  EXPECT_FALSE(receiver.channel.receive(envelope(49), first));
  EXPECT_FALSE(receiver.channel.receive(envelope(49), again)) << "the sender's retransmission";
  // With 49 the oldest unproven at the sender, 49 + 48 = 97 is the furthest it can send, so 97 is
  // parked and 98 is not.
  EXPECT_FALSE(receiver.channel.receive(envelope(97), last));
  EXPECT_FALSE(receiver.channel.receive(envelope(98), Bytes{0x98})) << "beyond what a sender can send";
  EXPECT_FALSE(receiver.channel.receive(envelope(50))) << "no packet to prove later";
  EXPECT_EQ(receiver.channel.parked_count(), 2u);
  EXPECT_TRUE(receiver.outlet.late_proofs.empty());

  receiver.sink.full = false;
  receiver.sink.on_deliver = [&] { receiver.channel.resume(); };
  receiver.channel.resume();
  // Once resumed the ring moves past 49, and every parked packet, both copies of 49 and the one of
  // 97, is proven in arrival order.
  EXPECT_EQ(receiver.outlet.late_proofs, (std::vector<Bytes>{first, again, last}));
  ASSERT_EQ(receiver.sink.delivered.size(), 50u);
  EXPECT_EQ(receiver.sink.delivered.back(), 49);
  EXPECT_EQ(receiver.channel.rx_ring_size(), 1u) << "97 waits for 50";
  EXPECT_EQ(receiver.channel.parked_count(), 0u);
}

// ------------------------------------------------------------------------------------------------
// Sending

struct WindowCase {
  double rtt;
  int deliveries;
  int timeouts;
  std::size_t window, window_max, window_min;
};

TEST(ChannelSend, WindowAdaptsAsTheReference) {
  // Each case: round-trip time, messages proven one by one, timeouts of one further message, then
  // the expected window and its upper and lower bounds.
  const std::vector<WindowCase> cases = {
      {0.4, 14, 0, 9, 12, 5},    {0.4, 14, 3, 6, 9, 5},     {0.004, 3, 0, 5, 5, 2}, {0.004, 10, 0, 5, 48, 16},
      {0.004, 50, 0, 45, 48, 16}, {0.004, 60, 2, 46, 46, 16}, {1.0, 20, 0, 5, 5, 2},  {1.5, 5, 1, 1, 1, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE("rtt " + std::to_string(test.rtt) + ", " + std::to_string(test.deliveries) + " deliveries, " +
                 std::to_string(test.timeouts) + " timeouts");
    FakeChannelOutlet outlet(test.rtt);
    ChannelEngine channel(outlet);
    deliver_messages(outlet, channel, test.deliveries);
    // Timeouts need an unproven envelope, so one more is sent and left unproven.
    if (test.timeouts > 0) channel.send(MSGTYPE, numbered(0));
    // Advancing by the packet's current timeout makes it time out once; each retransmission
    // carries a new timeout.
    for (int i = 0; i < test.timeouts; ++i) outlet.advance(channel, *outlet.last().timeout);
    EXPECT_EQ(channel.window().window(), test.window);
    EXPECT_EQ(channel.window().window_max(), test.window_max);
    EXPECT_EQ(channel.window().window_min(), test.window_min);
  }
}

TEST(ChannelSend, RetransmitsWithGrowingTimeoutsThenTearsDown) {
  FakeChannelOutlet outlet(0.5);
  ChannelEngine channel(outlet);
  channel.send(MSGTYPE, numbered(7));
  const Bytes first = outlet.last().envelope;
  std::vector<double> timeouts;
  // Five times the test reads the outstanding packet's timeout and advances exactly that far,
  // triggering the next transmission or, after the fifth, the teardown.
  for (int transmission = 1; transmission <= 5; ++transmission) {
    timeouts.push_back(*outlet.last().timeout);
    EXPECT_EQ(outlet.teardowns, 0);
    outlet.advance(channel, timeouts.back());
  }
  // At a 0.5 s round trip the first timeout is 1.25 × 2.5 = 3.125, and each retransmission
  // multiplies it by 1.5: 4.6875, 7.03125 and so on.
  const std::vector<double> expected = {3.125, 4.6875, 7.03125, 10.546875, 15.8203125};
  ASSERT_EQ(timeouts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(timeouts[i], expected[i]);
  ASSERT_EQ(outlet.packets.size(), 5u) << "five transmissions, no sixth";
  for (const auto& packet : outlet.packets) EXPECT_EQ(packet.envelope, first) << "same envelope, same sequence";
  EXPECT_EQ(outlet.teardowns, 1);
  EXPECT_TRUE(channel.is_shut_down());
  EXPECT_EQ(send_error(channel), CEType::ME_LINK_NOT_READY);
  EXPECT_FALSE(channel.receive(envelope(0)));
}

TEST(ChannelSend, NewTransmissionsExtendOutstandingTimeouts) {
  FakeChannelOutlet outlet(0.5);
  ChannelEngine channel(outlet);
  channel.send(MSGTYPE, numbered(0));
  const auto first = outlet.last().id;
  EXPECT_DOUBLE_EQ(*outlet.packet(first).timeout, 1.25 * 2.5);
  channel.send(MSGTYPE, numbered(1));
  // With two envelopes outstanding the factor is 3.5 instead of 2.5, and the first envelope's
  // timeout is raised to match.
  EXPECT_DOUBLE_EQ(*outlet.last().timeout, 1.25 * 3.5);
  EXPECT_DOUBLE_EQ(*outlet.packet(first).timeout, 1.25 * 3.5) << "raised with the ring";
  outlet.prove(channel, outlet.last().id);
  outlet.advance(channel, 1.0);
  // The third send, with the first still outstanding, again gets 1.25 × 3.5, while the first keeps
  // its raised timeout.
  channel.send(MSGTYPE, numbered(2));
  const auto third = outlet.last().id;
  EXPECT_DOUBLE_EQ(*outlet.packet(first).timeout, 1.25 * 3.5) << "never lowered";
  // Reaching 1.25 × 3.5 in total times out the first envelope, which is sent again with 1.5 times
  // that timeout.
  outlet.advance(channel, 1.25 * 3.5 - 1.0);
  EXPECT_EQ(RNS::Envelope::unpack(outlet.last().envelope)->sequence, 0) << "the first one's retransmission";
  EXPECT_DOUBLE_EQ(*outlet.last().timeout, 1.5 * 1.25 * 3.5) << "second try";
  EXPECT_DOUBLE_EQ(*outlet.packet(third).timeout, 1.25 * 3.5);
}

TEST(ChannelSend, RefusesWhenNotReadyAndGivesTheSequenceBack) {
  FakeChannelOutlet outlet;
  ChannelEngine channel(outlet);
  // Either an unusable link or an outlet that cannot send refuses the send and puts nothing on the
  // wire.
  outlet.usable = false;
  EXPECT_FALSE(channel.is_ready_to_send());
  EXPECT_EQ(send_error(channel), CEType::ME_LINK_NOT_READY);
  outlet.usable = true;
  outlet.can_send = false;
  EXPECT_EQ(send_error(channel), CEType::ME_LINK_NOT_READY);
  EXPECT_TRUE(outlet.packets.empty());
  outlet.can_send = true;
  // The refused sends used up no sequence numbers: the first real send is 0.
  EXPECT_EQ(channel.send(MSGTYPE, numbered(0)), 0);
  EXPECT_EQ(channel.send(MSGTYPE, numbered(1)), 1);
  EXPECT_FALSE(channel.is_ready_to_send()) << "initial window of 2";
  EXPECT_EQ(send_error(channel), CEType::ME_LINK_NOT_READY);
  outlet.prove(channel, outlet.packets[0].id);
  EXPECT_TRUE(channel.is_ready_to_send());
}

TEST(ChannelSend, SequenceWrapsAt65536) {
  FakeChannelOutlet outlet;
  ChannelEngine channel(outlet);
  // 65535 proven messages use sequences 0 to 65534.
  deliver_messages(outlet, channel, 65535);
  EXPECT_EQ(channel.send(MSGTYPE, numbered(0)), 65535);
  outlet.prove(channel, outlet.last().id);
  EXPECT_EQ(channel.send(MSGTYPE, numbered(0)), 0);
}

TEST(ChannelSend, StaysWithin48OfTheOldestUnprovenEnvelope) {
  FakeChannelOutlet outlet(0.004);
  ChannelEngine channel(outlet);
  // Sixty quick deliveries at a 4 ms round trip raise the window to 48.
  deliver_messages(outlet, channel, 60);
  ASSERT_EQ(channel.window().window(), 48u);
  const std::uint16_t oldest = channel.send(MSGTYPE, numbered(0));
  const auto oldest_packet = outlet.last().id;
  int sent_after = 0;
  // Everything after the oldest is proven at once, so only the 48-sequence span, not the window,
  // can stop the sender.
  while (channel.is_ready_to_send()) {
    channel.send(MSGTYPE, numbered(0));
    outlet.prove(channel, outlet.last().id);
    ++sent_after;
  }
  EXPECT_EQ(sent_after, 48);
  EXPECT_EQ(channel.tx_ring_size(), 1u) << "the window had room; the span stopped it";
  EXPECT_EQ(RNS::Envelope::unpack(outlet.last().envelope)->sequence, static_cast<std::uint16_t>(oldest + 48));
  outlet.prove(channel, oldest_packet);
  EXPECT_TRUE(channel.is_ready_to_send());
}

// ------------------------------------------------------------------------------------------------
// Both ends joined: losses, lost proofs and a consumer that pauses now and then lose nothing.

TEST(ChannelPair, DeliversEverythingInOrderOverALossyLink) {
  FakeChannelOutlet outlet(0.05);
  ChannelEngine sender(outlet);
  Receiver receiver;
  constexpr std::uint16_t count = 600;
  std::uint16_t next = 0;
  std::size_t carried = 0;
  std::map<std::uint16_t, int> transmissions;
  // Runs until all 600 are delivered and the sender has nothing outstanding; 20000 rounds only
  // guard against a hang. The sink refuses during 4 of every 40 rounds, so the ring has to hold
  // envelopes now and then.
  for (int round = 0; round < 20000 && (receiver.sink.delivered.size() < count || sender.tx_ring_size() > 0); ++round) {
    receiver.sink.full = round % 40 < 4;
    if (!receiver.sink.full) receiver.channel.resume();
    while (next < count && sender.is_ready_to_send()) sender.send(MSGTYPE, numbered(next++));
    // Carry new packets newest first (reordered). The first transmission of every 6th message
    // is lost, and the first proof of every 7th.
    std::vector<FakeChannelOutlet::Packet> fresh(outlet.packets.begin() + static_cast<std::ptrdiff_t>(carried),
                                                 outlet.packets.end());
    // Only packets sent since the last round are carried, so each transmission reaches the
    // receiver at most once.
    carried = outlet.packets.size();
    for (auto packet = fresh.rbegin(); packet != fresh.rend(); ++packet) {
      const auto sequence = RNS::Envelope::unpack(packet->envelope)->sequence;
      // transmissions counts copies per sequence, so only a sequence's first copy is dropped or
      // has its proof withheld; sequence 0 falls under both rules.
      const bool first = ++transmissions[sequence] == 1;
      if (first && sequence % 6 == 0) continue;
      if (receiver.channel.receive(packet->envelope) && !(first && sequence % 7 == 0)) outlet.prove(sender, packet->id);
    }
    // Moving the clock on lets unproven envelopes time out and be retransmitted.
    outlet.advance(sender, 0.05);
  }
  EXPECT_EQ(outlet.teardowns, 0);
  ASSERT_EQ(receiver.sink.delivered.size(), count);
  for (std::uint16_t i = 0; i < count; ++i) ASSERT_EQ(receiver.sink.delivered[i], i);
  EXPECT_EQ(sender.tx_ring_size(), 0u);
  EXPECT_GT(outlet.packets.size(), count) << "there were retransmissions";
}
