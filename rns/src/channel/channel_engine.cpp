/*
 * Runs one reliable, in-order message channel over an outlet. Outgoing envelopes get 16-bit
 * sequences and stay in tx_ring_ until the outlet reports delivery; timeouts resend them until
 * MAX_TRIES, then the link is torn down. Incoming envelopes take ring slots by their offset from
 * next_rx_sequence_ and reach the msgtype's MessageSink in order. Envelopes are proven only once
 * taken or kept, so the sender retransmits the rest. Envelopes one window ahead are parked until
 * the ring reaches them. After shutdown, sends throw and receives return false.
 */
#include "channel/channel_engine.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "channel/channel_exception.h"
#include "channel/envelope.h"
#include "rns/log.h"

namespace RNS {

namespace {

// Formats a type as "0x" and four lowercase hex digits, e.g. 0xff00, for log and error text; eight
// chars hold that and the terminator.
std::string msgtype_text(std::uint16_t msgtype) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", msgtype);
  return text;
}

// Sequences up to half the sequence space behind the next expected one count as already
// delivered; further back they are taken for envelopes from beyond the window.
constexpr std::uint16_t DELIVERED_HORIZON = 0x7FFF;

}  // namespace

ChannelEngine::ChannelEngine(ChannelOutlet& outlet) : outlet_(outlet), window_(outlet.rtt()) {}

std::size_t ChannelEngine::mdu() const {
  const std::size_t link_mdu = outlet_.mdu();
  // A link MDU no larger than the header leaves no room for payload; returning 0 keeps the
  // unsigned subtraction from wrapping.
  if (link_mdu <= Envelope::HEADER_SIZE) return 0;
  return std::min(link_mdu - Envelope::HEADER_SIZE, Envelope::MAX_PAYLOAD);
}

// ---------------------------------------------------------------------------------------------
// Sending

bool ChannelEngine::is_ready_to_send() const {
  if (shut_down_ || !outlet_.is_usable()) return false;
  // Sending also needs room in the window and, below, the oldest unproven sequence within
  // SEQUENCE_SPAN of the next one, the span a receiver can place.
  if (tx_ring_.size() >= window_.window()) return false;
  if (tx_ring_.empty()) return true;
  // The cast keeps the distance right across wrap-around: front 0xFFFE and next 0x0005 give 7.
  return static_cast<std::uint16_t>(next_sequence_ - tx_ring_.front().sequence) <= SEQUENCE_SPAN;
}

std::uint16_t ChannelEngine::send(std::uint16_t msgtype, ByteView payload) {
  if (!is_ready_to_send()) throw ChannelException(CEType::ME_LINK_NOT_READY, "Link is not ready");
  const std::uint16_t sequence = next_sequence_;
  Outgoing outgoing{sequence, {}, 0, 1, 0.0};
  Envelope::pack_into(outgoing.envelope, msgtype, sequence, payload);
  // Checked after packing because the envelope header counts against the outlet's MDU; nothing has
  // been sent or numbered yet, so the throw leaves the channel unchanged.
  if (outgoing.envelope.size() > outlet_.mdu()) {
    throw ChannelException(CEType::ME_TOO_BIG, "Packed message too big for packet: " +
                                                   std::to_string(outgoing.envelope.size()) + " > " +
                                                   std::to_string(outlet_.mdu()));
  }
  const auto packet = outlet_.send(outgoing.envelope);
  if (!packet) throw ChannelException(CEType::ME_LINK_NOT_READY, "Outlet did not transmit packet");
  outgoing.packet = *packet;
  // The sequence is consumed only after the outlet accepted the packet, so a failed send leaves it
  // for the next message.
  next_sequence_ = static_cast<std::uint16_t>(sequence + 1);
  tx_ring_.push_back(std::move(outgoing));
  // The new entry's timeout uses the ring size including itself; extend_timeouts then raises the
  // others for the longer ring.
  arm(tx_ring_.back(), channel_packet_timeout(1, outlet_.rtt(), tx_ring_.size()));
  extend_timeouts();
  return sequence;
}

void ChannelEngine::packet_delivered(PacketId packet) {
  const auto found = find_outgoing(packet);
  if (found == tx_ring_.end()) {
    log_lazy(LOG_EXTREME, [&] { return "Spurious delivery of packet " + std::to_string(packet) + " on channel"; });
    return;
  }
  tx_ring_.erase(found);
  window_.on_delivered(outlet_.rtt());
}

// As RNS/Channel.py, Channel._packet_timeout.
void ChannelEngine::packet_timed_out(PacketId packet) {
  const auto found = find_outgoing(packet);
  if (found == tx_ring_.end()) return;
  // An entry already sent MAX_TRIES times ends the channel instead of being sent again.
  if (found->tries >= MAX_TRIES) {
    log("Retry count exceeded on channel, tearing down link", LOG_ERROR);
    shutdown();
    outlet_.teardown();  // last: the link may close everything from here
    return;
  }
  ++found->tries;
  // The resend gets a new packet id, which is stored so later delivery and timeout reports match
  // this entry.
  window_.on_timeout();
  const auto resent = outlet_.send(found->envelope);
  if (!resent) {
    log("Channel retransmission failed on a closed link, shutting the channel down", LOG_DEBUG);
    shutdown();
    return;
  }
  found->packet = *resent;
  // The retry's timeout is recomputed from the raised tries count and current ring size.
  arm(*found, channel_packet_timeout(found->tries, outlet_.rtt(), tx_ring_.size()));
  extend_timeouts();
}

std::deque<ChannelEngine::Outgoing>::iterator ChannelEngine::find_outgoing(PacketId packet) {
  return std::find_if(tx_ring_.begin(), tx_ring_.end(),
                      [packet](const Outgoing& outgoing) { return outgoing.packet == packet; });
}

void ChannelEngine::arm(Outgoing& outgoing, double seconds) {
  outgoing.armed_timeout = seconds;
  outlet_.arm_timeout(outgoing.packet, seconds);
}

// Every new transmission lengthens the ring, so the others' timeouts grow too; they are never
// shortened (as RNS/Channel.py, Channel._update_packet_timeouts).
void ChannelEngine::extend_timeouts() {
  const double rtt = outlet_.rtt();
  for (auto& outgoing : tx_ring_) {
    const double timeout = channel_packet_timeout(outgoing.tries, rtt, tx_ring_.size());
    if (timeout > outgoing.armed_timeout) arm(outgoing, timeout);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void ChannelEngine::register_message_type(std::uint16_t msgtype, MessageSink& sink, bool is_system_type) {
  // Types at or above SYSTEM_MSGTYPE_MIN need is_system_type; registering a type again replaces
  // its sink.
  if (msgtype >= SYSTEM_MSGTYPE_MIN && !is_system_type) {
    throw ChannelException(CEType::ME_INVALID_MSG_TYPE,
                           "Channel MSGTYPE " + msgtype_text(msgtype) + " is reserved for system messages");
  }
  sinks_[msgtype] = &sink;
}

void ChannelEngine::unregister_message_type(std::uint16_t msgtype) { sinks_.erase(msgtype); }

MessageSink* ChannelEngine::sink_for(std::uint16_t msgtype) const {
  const auto found = sinks_.find(msgtype);
  return found == sinks_.end() ? nullptr : found->second;
}

bool ChannelEngine::receive(ByteView raw, ByteView packet_hash) {
  // Re-entered from a sink (a link that loops packets back synchronously): left unproven for the
  // sender to retransmit, rather than kept in a slot that the running delivery is moving.
  if (shut_down_ || delivering_) return false;
  const auto envelope = Envelope::unpack(raw);
  if (!envelope) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped a malformed channel envelope of " + std::to_string(raw.size()) + " bytes"; });
    return false;
  }
  // Wrapped distance from the expected sequence: 0 is deliverable now, up to SEQUENCE_SPAN fits a
  // ring slot. Expecting 0xFFF0, sequence 0x0002 gives offset 0x12.
  const auto offset = static_cast<std::uint16_t>(envelope->sequence - next_rx_sequence_);
  if (offset > SEQUENCE_SPAN) {
    // Up to delivered_count_ (capped at DELIVERED_HORIZON) sequences behind, a copy is proven
    // again without being delivered.
    if (is_delivered_duplicate(envelope->sequence)) return true;  // our proof was lost; prove again
    // Offsets just past the window, up to 2 * SEQUENCE_SPAN + 1, are parked, but only with a
    // packet hash to prove later and a registered sink.
    if (offset <= 2 * SEQUENCE_SPAN + 1 && !packet_hash.empty()) {
      if (MessageSink* sink = sink_for(envelope->msgtype)) return park(*envelope, *sink, packet_hash);
    }
    log_lazy(LOG_DEBUG, [&] {
      return "Invalid packet sequence (" + std::to_string(envelope->sequence) + ") received on channel, expecting " +
             std::to_string(next_rx_sequence_) + " to " + std::to_string(next_rx_sequence_ + SEQUENCE_SPAN);
    });
    return false;
  }
  // A retransmission of an already kept envelope is proven again without replacing the stored
  // copy.
  if (held_at(offset).occupied) return true;  // already kept
  MessageSink* sink = sink_for(envelope->msgtype);
  if (sink == nullptr) {
    // Left unproven: the sender retries (the type may be registered by then) and closes the link
    // when it never is, instead of the stream stalling for good behind a consumed sequence.
    log_lazy(LOG_WARNING, [&] {
      return "No handler registered for channel MSGTYPE " + msgtype_text(envelope->msgtype) +
             ", leaving sequence " + std::to_string(envelope->sequence) + " unproven";
    });
    return false;
  }
  // The expected envelope goes straight to the sink; delivering_ makes a nested receive return
  // false and a nested resume only flag redelivery.
  if (offset == 0) {
    delivering_ = true;
    const Delivery result = sink->deliver(envelope->payload);
    delivering_ = false;
    if (result == Delivery::Taken) {
      // Advancing can pull a parked envelope into the ring, and deliver_held then drains any kept
      // envelopes that became next in line.
      advance();
      deliver_held();
      return true;
    }
    if (result == Delivery::Rejected) {
      log_rejected(*envelope);
      return false;
    }
  }
  // A refused in-order envelope, or any later one, is kept in its slot and proven if its sink
  // accepts the payload.
  return keep(offset, *envelope, *sink);
}

bool ChannelEngine::keep(std::uint16_t offset, const Envelope& envelope, MessageSink& sink) {
  // accepts is checked before the slot is filled, so a payload that could never be delivered is
  // neither kept nor proven.
  if (!sink.accepts(envelope.payload)) {
    log_rejected(envelope);
    return false;
  }
  Held& held = held_at(offset);
  held.occupied = true;
  held.msgtype = envelope.msgtype;
  held.payload.assign(envelope.payload.begin(), envelope.payload.end());
  ++rx_held_;
  return true;
}

bool ChannelEngine::park(const Envelope& envelope, MessageSink& sink, ByteView packet_hash) {
  auto found = parked_.find(envelope.sequence);
  if (found == parked_.end()) {
    if (!sink.accepts(envelope.payload)) {
      log_rejected(envelope);
      return false;
    }
    // Only the first copy's payload is stored; each copy's packet hash is recorded so all of them
    // are proven once the envelope is kept.
    found = parked_.emplace(envelope.sequence, Parked{envelope.msgtype, Bytes(envelope.payload.begin(), envelope.payload.end()), {}})
                .first;
  }
  found->second.packet_hashes.emplace_back(packet_hash.begin(), packet_hash.end());
  return false;  // proven when kept
}

void ChannelEngine::keep_parked() {
  if (parked_.empty()) return;
  // One advance frees exactly one slot, the one SEQUENCE_SPAN ahead, so only that sequence can
  // leave the parked set here.
  const auto found = parked_.find(static_cast<std::uint16_t>(next_rx_sequence_ + SEQUENCE_SPAN));
  if (found == parked_.end()) return;
  Parked parked = std::move(found->second);
  parked_.erase(found);
  Held& held = held_at(SEQUENCE_SPAN);
  held.occupied = true;
  held.msgtype = parked.msgtype;
  held.payload = std::move(parked.payload);
  ++rx_held_;
  // Proven only now that the envelope holds a ring slot, so the sender keeps retrying until then.
  for (const auto& hash : parked.packet_hashes) outlet_.prove(hash);
}

void ChannelEngine::log_rejected(const Envelope& envelope) {
  log_lazy(LOG_WARNING, [&] {
    return "Rejected a malformed channel message of type " + msgtype_text(envelope.msgtype) + " at sequence " +
           std::to_string(envelope.sequence) + ", leaving it unproven";
  });
}

void ChannelEngine::resume() {
  if (!shut_down_) deliver_held();
}

// The head slot is occupied only while the next expected envelope is kept but not yet taken by its
// sink.
bool ChannelEngine::is_delivery_paused() const { return rx_ring_[rx_head_].occupied; }

bool ChannelEngine::is_delivered_duplicate(std::uint16_t sequence) const {
  const auto behind = static_cast<std::uint16_t>(next_rx_sequence_ - sequence);
  // Expecting 100 after 10 deliveries, sequences 90 to 99 count as duplicates; 89 does not, nor
  // does anything before the first delivery.
  return behind >= 1 && behind <= std::min<std::uint64_t>(delivered_count_, DELIVERED_HORIZON);
}

void ChannelEngine::advance() {
  // Head slot and expected sequence move together, keeping slot 0 of the ring on
  // next_rx_sequence_.
  rx_head_ = (rx_head_ + 1) % RX_RING_SLOTS;
  next_rx_sequence_ = static_cast<std::uint16_t>(next_rx_sequence_ + 1);
  ++delivered_count_;
  keep_parked();
}

// Delivers kept envelopes in sequence order until a gap or a refusal. A resume() from inside a
// sink (its consumer read and made room) is folded into this loop rather than nested, and
// retries a refusal once more as long as the pass delivered something.
void ChannelEngine::deliver_held() {
  if (delivering_) {
    redeliver_ = true;
    return;
  }
  delivering_ = true;
  bool progressed = true;
  while (progressed && !shut_down_) {
    redeliver_ = false;
    progressed = false;
    while (!shut_down_ && held_at(0).occupied) {
      Held& held = held_at(0);
      // Moved out so that the sink reads stable bytes even if it shuts the channel down.
      Bytes payload = std::move(held.payload);
      MessageSink* sink = sink_for(held.msgtype);
      // A sink unregistered since the envelope was kept counts as Rejected, and the envelope is
      // dropped so the stream does not stall.
      const Delivery result = sink != nullptr ? sink->deliver(payload) : Delivery::Rejected;
      // The payload was moved out, so a sink that shut the channel down leaves nothing to restore;
      // the loop just stops.
      if (shut_down_) break;
      if (result == Delivery::Refused) {
        // Put back so the refused envelope stays at the head for the next resume.
        held.payload = std::move(payload);
        break;
      }
      if (result == Delivery::Rejected) {
        log_lazy(LOG_ERROR, [&] {
          return "Dropped kept channel message " + std::to_string(next_rx_sequence_) + " of type " +
                 msgtype_text(held.msgtype) + ": its handler is gone or rejected it";
        });
      }
      held.occupied = false;
      --rx_held_;
      advance();
      progressed = true;
    }
    // Another pass runs only when a nested resume was seen and this pass delivered something, so a
    // sink that keeps refusing cannot loop forever.
    progressed = progressed && redeliver_;
  }
  delivering_ = false;
}

void ChannelEngine::shutdown() {
  shut_down_ = true;
  // Clears every kept payload and pending retransmission; a timeout already armed in the outlet
  // then finds no entry in packet_timed_out and returns.
  tx_ring_.clear();
  sinks_.clear();
  for (auto& held : rx_ring_) held = Held{};
  rx_held_ = 0;
  parked_.clear();
}

}  // namespace RNS
