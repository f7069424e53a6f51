#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "channel/channel_outlet.h"
#include "channel/channel_window.h"
#include "channel/envelope.h"
#include "channel/message_sink.h"
#include "rns/bytes.h"

namespace RNS {

// Reliable, ordered message exchange over one link, one per link and side, without I/O: the
// link feeds it received envelopes and receipt events, and it sends through a ChannelOutlet.
// Wire- and timing-compatible with RNS/Channel.py. Lives on the stack's core thread.
//
// Receiving proves only what it keeps: an envelope is kept when its sequence lies in the
// window N..N+48 (N = next expected) and it has a registered, accepting sink. Duplicates of
// kept or delivered envelopes are proven again. An envelope the sender could send only because
// the ring holds envelopes its reader has not taken yet (N+49..N+97) is parked unproven and
// proven once the ring moves on far enough to keep it: a sender that gets the proof before its
// receipt expires never waits for its retransmission timer. Everything else (malformed,
// unregistered type, beyond that) is dropped unproven, so the sender retransmits it or, after
// its retries, closes the link: nothing is acknowledged and then lost.
//
// The link drives it: create it when the link becomes ACTIVE; for each decrypted CHANNEL
// packet call receive() and prove the packet when it returns true; on a validated proof of a
// packet it sent call packet_delivered(), on an expired receipt packet_timed_out(); on close
// call shutdown(). Writers blocked on a full window may go on once is_ready_to_send().
class ChannelEngine {
 public:
  static constexpr std::uint16_t SMT_STREAM_DATA = 0xFF00;
  static constexpr std::uint16_t SYSTEM_MSGTYPE_MIN = 0xF000;
  static constexpr unsigned MAX_TRIES = 5;
  static constexpr std::uint32_t SEQ_MODULUS = 0x10000;
  // A receiver accepts N..N+48, so a sender never runs further ahead of its oldest unproven
  // envelope, and the receive ring never holds more than 49 envelopes.
  static constexpr std::uint16_t SEQUENCE_SPAN = 48;
  static constexpr std::size_t RX_RING_SLOTS = SEQUENCE_SPAN + 1;

  explicit ChannelEngine(ChannelOutlet& outlet);
  ChannelEngine(const ChannelEngine&) = delete;
  ChannelEngine& operator=(const ChannelEngine&) = delete;

  // Largest message payload: link MDU minus the envelope header, at most 65535.
  std::size_t mdu() const;

  // --- sending ---
  // Room in the window and the sequence span, and the link is usable.
  bool is_ready_to_send() const;
  // Sends one message and returns its sequence. Throws ChannelException: ME_LINK_NOT_READY
  // when not ready to send, ME_TOO_BIG when the envelope exceeds the link MDU.
  std::uint16_t send(std::uint16_t msgtype, ByteView payload);
  // The link validated the proof of a packet this engine sent. Unknown ids are ignored.
  void packet_delivered(PacketId packet);
  // A packet's receipt timed out: retransmit (new packet, new id), or after MAX_TRIES
  // transmissions shut down and tear the link down. Unknown ids are ignored.
  void packet_timed_out(PacketId packet);

  // --- receiving ---
  // Registers the consumer of one message type; types >= 0xF000 need is_system_type
  // (ChannelException ME_INVALID_MSG_TYPE otherwise). Replaces an earlier sink of that type.
  void register_message_type(std::uint16_t msgtype, MessageSink& sink, bool is_system_type = false);
  void unregister_message_type(std::uint16_t msgtype);
  // Takes the plaintext of one received CHANNEL packet; returns whether the link must prove it
  // now. An envelope parked for later is proven through ChannelOutlet::prove with
  // `packet_hash`; without one, such an envelope is dropped unproven instead.
  bool receive(ByteView envelope, ByteView packet_hash = {});
  // Continues delivery paused by a sink that refused (call when it has room again).
  void resume();

  // Drops both rings and all sinks; later sends fail and receives are not proven
  // (as RNS/Channel.py, Channel._shutdown).
  void shutdown();
  bool is_shut_down() const { return shut_down_; }

  // --- state, for the link's bookkeeping and tests ---
  const ChannelWindow& window() const { return window_; }
  std::size_t tx_ring_size() const { return tx_ring_.size(); }
  std::size_t rx_ring_size() const { return rx_held_; }
  std::size_t parked_count() const { return parked_.size(); }
  std::uint16_t next_rx_sequence() const { return next_rx_sequence_; }
  bool is_delivery_paused() const;

 private:
  struct Outgoing {
    std::uint16_t sequence;
    Bytes envelope;
    PacketId packet;
    unsigned tries;
    double armed_timeout;
  };
  struct Held {
    bool occupied = false;
    std::uint16_t msgtype = 0;
    Bytes payload;
  };
  // An envelope beyond the ring, and the packets that carried it (retransmissions too), whose
  // proofs go out once it is kept.
  struct Parked {
    std::uint16_t msgtype = 0;
    Bytes payload;
    std::vector<Bytes> packet_hashes;
  };

  std::deque<Outgoing>::iterator find_outgoing(PacketId packet);
  void arm(Outgoing& outgoing, double seconds);
  void extend_timeouts();

  Held& held_at(std::uint16_t offset) { return rx_ring_[(rx_head_ + offset) % RX_RING_SLOTS]; }
  bool is_delivered_duplicate(std::uint16_t sequence) const;
  bool keep(std::uint16_t offset, const Envelope& envelope, MessageSink& sink);
  bool park(const Envelope& envelope, MessageSink& sink, ByteView packet_hash);
  // The ring moved on: the parked envelope that now fits at its far end is kept and proven.
  void keep_parked();
  static void log_rejected(const Envelope& envelope);
  void advance();
  void deliver_held();
  MessageSink* sink_for(std::uint16_t msgtype) const;

  ChannelOutlet& outlet_;
  ChannelWindow window_;
  bool shut_down_ = false;

  std::deque<Outgoing> tx_ring_;  // in sequence order; proven envelopes leave it
  std::uint16_t next_sequence_ = 0;

  std::unordered_map<std::uint16_t, MessageSink*> sinks_;
  std::array<Held, RX_RING_SLOTS> rx_ring_;  // slot of sequence N + k is (rx_head_ + k) % 49
  std::size_t rx_head_ = 0;
  std::size_t rx_held_ = 0;
  std::unordered_map<std::uint16_t, Parked> parked_;  // by sequence
  std::uint16_t next_rx_sequence_ = 0;
  std::uint64_t delivered_count_ = 0;
  bool delivering_ = false;
  bool redeliver_ = false;
};

}  // namespace RNS
