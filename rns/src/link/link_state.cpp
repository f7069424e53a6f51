#include "link/link_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "channel/channel_state.h"
#include "core/stack.h"
#include "destination_state.h"
#include "handle_access.h"
#include "resource/link_resources.h"
#include "rns/interfaces/interface.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/packet_builders.h"

namespace RNS {

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// The bytes of one packet on the core thread's data path: buffers kept by the thread and reused
// from packet to packet (each grows to the largest packet and stays), so sealing a link packet
// or opening one allocates nothing. Sealing and opening have a buffer each, since a packet
// opened can make its consumer send at once; a use nested in one of the same kind (never
// expected) gets a buffer of its own.
class CoreBuffer {
 public:
  enum class Use { seal, open };

  CoreBuffer(Use use, std::size_t length) : slot_(slot(use)), shared_(!slot_.in_use) {
    Bytes& bytes = shared_ ? slot_.bytes : own_;
    // Grown only: a vector's resize fills every new byte, and these are overwritten anyway.
    if (bytes.size() < length) bytes.resize(length);
    if (shared_) slot_.in_use = true;
  }
  ~CoreBuffer() {
    if (shared_) slot_.in_use = false;
  }
  CoreBuffer(const CoreBuffer&) = delete;
  CoreBuffer& operator=(const CoreBuffer&) = delete;
  std::uint8_t* data() { return shared_ ? slot_.bytes.data() : own_.data(); }

 private:
  struct Slot {
    Bytes bytes;
    bool in_use = false;
  };
  static Slot& slot(Use use) {
    thread_local Slot slots[2];
    return slots[use == Use::seal ? 0 : 1];
  }
  Slot& slot_;
  bool shared_;
  Bytes own_;
};

// Packed bytes of a HEADER_1 packet to a link: flags, hops 0, link id, context.
void write_link_header(std::uint8_t* out, const Hash16& link_id, std::uint8_t packet_type, std::uint8_t context) {
  out[0] = static_cast<std::uint8_t>(DestinationType::LINK << 2 | packet_type);
  out[1] = 0;
  std::memcpy(out + 2, link_id.data(), link_id.size());
  out[2 + link_id.size()] = context;
}

}  // namespace

LinkState::LinkState(std::shared_ptr<core::Stack> stack, std::shared_ptr<DestinationState> destination,
                     bool initiator, Cryptography::X25519PrivateKey prv)
    : stack_(std::move(stack)),
      destination_(std::move(destination)),
      initiator_(initiator),
      queue_(core::SerialQueue::create(stack_->callbacks)),
      mtu_(Packet::MTU),
      mdu_(LinkCrypto::mdu_for_mtu(Packet::MTU)),
      mode_(LinkCrypto::MODE_DEFAULT),
      prv_(std::move(prv)),
      watchdog_timer_(stack_->loop.context()),
      deadline_timer_(stack_->loop.context()) {}

LinkState::~LinkState() = default;

double LinkState::now() const { return stack_->transport->now(); }

std::optional<std::uint8_t> LinkState::teardown_reason() const {
  int reason = teardown_reason_.load();
  if (reason < 0) return std::nullopt;
  return static_cast<std::uint8_t>(reason);
}

std::optional<double> LinkState::rtt() const {
  double value = rtt_.load();
  if (value < 0) return std::nullopt;
  return value;
}

void LinkState::post_callback(const Callback& callback) {
  if (callback) queue_->post([callback, self = shared_from_this()] { callback(HandleAccess::link(self)); });
}

// ---------------------------------------------------------------------------------------------
// Establishment

// as RNS/Link.py, Link.__init__ (initiator)
std::shared_ptr<LinkState> LinkState::open(std::shared_ptr<DestinationState> destination, InitiatorKeys keys,
                                           Callback established, Callback closed,
                                           std::optional<double> first_hop_timeout) {
  auto& transport = *destination->stack->transport;
  auto link = std::shared_ptr<LinkState>(new LinkState(destination->stack, destination, true, std::move(keys.prv)));
  link->established_callback_ = std::move(established);
  link->closed_callback_ = std::move(closed);
  link->sig_prv_ = std::move(keys.sig_prv);
  link->peer_sig_pub_ = destination->identity->sig_pub();
  link->expected_hops_ = transport.hops_to(destination->hash);
  link->establishment_timeout_ = first_hop_timeout.value_or(transport.first_hop_timeout(destination->hash)) +
                                 ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, link->expected_hops_);

  auto proposed_mtu = transport.next_hop_interface_hw_mtu(destination->hash).value_or(Packet::MTU);
  Bytes request_data = LinkCrypto::linkrequest_data(
      link->prv_.public_key(), link->sig_prv_->public_key(),
      LinkCrypto::Signalling{static_cast<std::uint32_t>(proposed_mtu), link->mode_});
  Packet request = transport::finalize(LinkCrypto::linkrequest_packet(destination->hash_bytes, std::move(request_data)));
  link->link_id_ = to_hash16(LinkCrypto::link_id_from_lr_packet(request));
  transport.register_link(link);
  link->request_time_ = link->now();
  link->schedule_watchdog(link->establishment_timeout_);
  transport.outbound(request);
  link->last_outbound_ = link->now();
  log_lazy(LOG_DEBUG, [&] { return "Link request " + prettyhexrep(link->link_id_) + " sent to " + destination->to_string(); });
  return link;
}

// as RNS/Link.py, Link.validate_request
void LinkState::accept_request(const std::shared_ptr<DestinationState>& destination, const Packet& request,
                               Interface& from, const Hash16& link_id) {
  auto parsed = LinkCrypto::parse_linkrequest(request.data);
  if (!parsed) {
    log_lazy(LOG_DEBUG, [&] {
      return "Invalid link request payload size of " + std::to_string(request.data.size()) + " bytes, dropping request";
    });
    return;
  }
  LinkCrypto::Signalling signalling = parsed->signalling.value_or(LinkCrypto::Signalling{});
  if (!LinkCrypto::mode_enabled(signalling.mode)) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped link request with an unsupported mode"; });
    return;
  }
  auto link = std::shared_ptr<LinkState>(
      new LinkState(destination->stack, destination, false, Cryptography::X25519PrivateKey::generate()));
  try {
    link->link_id_ = link_id;
    link->sig_prv_ = destination->identity->sig_prv();
    link->peer_sig_pub_ = parsed->peer_sig_pub;
    link->mode_ = signalling.mode;
    link->mtu_ = signalling.mtu < Packet::MTU ? Packet::MTU : signalling.mtu;
    link->mdu_ = LinkCrypto::mdu_for_mtu(link->mtu_);
    link->token_.emplace(LinkCrypto::derive_key(link->prv_, parsed->peer_pub, link->link_id_, link->mode_));
  } catch (const std::exception& error) {
    log_lazy(LOG_VERBOSE, [&] { return std::string("Validating link request failed: ") + error.what(); });
    return;
  }
  link->establishment_timeout_ = ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, request.hops) + KEEPALIVE_MAX;
  link->attached_interface_ = &from;
  link->status_ = Link::HANDSHAKE;
  // The reference always confirms the MTU in its proof, also to requests that signalled none.
  Bytes proof = LinkCrypto::lrproof_data(link->link_id_, link->prv_.public_key(), *link->sig_prv_,
                                         LinkCrypto::Signalling{static_cast<std::uint32_t>(link->mtu_.load()), link->mode_});
  link->transmit(transport::finalize(LinkCrypto::lrproof_packet(link->link_id_, std::move(proof))));
  link->request_time_ = link->now();
  link->last_inbound_ = link->request_time_;
  destination->stack->transport->register_link(link);
  link->schedule_watchdog(link->establishment_timeout_);
  log_lazy(LOG_DEBUG, [&] {
    return "Incoming link request " + prettyhexrep(link->link_id_) + " accepted on " + from.to_string();
  });
}

// as RNS/Link.py, Link.validate_proof. The signature check and the key exchange, the costly
// part of a link coming up, run on a worker when several come together, else on the core, where
// they cost less than the hand-off; the link is activated on the core.
void LinkState::validate_proof(const Packet& packet) {
  stack_->loop.assert_core_thread();
  if (status_ != Link::PENDING || proof_checking_) return;
  proof_checking_ = true;
  stack_->offload.submit([weak = weak_from_this(), data = packet.data, link_id = link_id_, key = *peer_sig_pub_,
                          prv = prv_, mode = mode_, interface = packet.receiving_interface] {
    CheckedProof checked;
    if (auto proof = LinkCrypto::validate_lrproof(data, link_id, key)) {
      LinkCrypto::Signalling confirmed = proof->signalling.value_or(LinkCrypto::Signalling{});
      try {
        if (confirmed.mode == mode) {
          checked.derived_key = LinkCrypto::derive_key(prv, proof->peer_pub, link_id, mode);
          checked.mtu = confirmed.mtu;
          checked.valid = true;
        }
      } catch (const std::exception&) {
        checked.valid = false;
      }
    }
    return [weak, checked = std::move(checked), interface] {
      if (auto self = weak.lock()) self->proof_validated(checked, interface);
    };
  }, core::CoreOffload::Placement::core_when_alone);
}

void LinkState::proof_validated(const CheckedProof& checked, Interface* interface) {
  proof_checking_ = false;
  if (status_ != Link::PENDING) return;
  if (!checked.valid) {
    log_lazy(LOG_DEBUG, [&] { return "Invalid link proof received by " + prettyhexrep(link_id_) + ". Ignoring."; });
    return;
  }
  // The interface it came on may have gone while the proof was checked.
  if (!stack_->transport->has_interface(interface)) return;
  token_.emplace(checked.derived_key);
  attached_interface_ = interface;
  mtu_ = std::max<std::size_t>(checked.mtu, Packet::MTU);
  mdu_ = LinkCrypto::mdu_for_mtu(mtu_);
  activate(now() - request_time_);
  last_proof_ = activated_at_;
  get_channel();
  send(Packet::LRRTT, LinkCrypto::rtt_plaintext(rtt_.load()));
  log_lazy(LOG_DEBUG, [&] { return "Link " + prettyhexrep(link_id_) + " established with " + destination_->to_string(); });
  post_callback(established_callback_);
}

void LinkState::activate(double rtt) {
  rtt_ = rtt;
  status_ = Link::ACTIVE;
  activated_at_ = now();
  keepalive_ = std::clamp(rtt * (KEEPALIVE_MAX / KEEPALIVE_MAX_RTT), KEEPALIVE_MIN, KEEPALIVE_MAX);
  stale_time_ = keepalive_ * STALE_FACTOR;
  schedule_watchdog(keepalive_);
}

// as RNS/Link.py, Link.rtt_packet
void LinkState::handle_rtt_packet(const ReceivedLinkPacket& packet) {
  if (initiator_ || status_ != Link::HANDSHAKE) return;
  auto plaintext = token_->decrypt(packet.data);
  if (!plaintext) return;
  auto reported = LinkCrypto::parse_rtt(*plaintext);
  if (!reported) {
    log("Error occurred while processing RTT packet, tearing down link", LOG_ERROR);
    teardown();
    return;
  }
  expected_hops_ = packet.hops;
  activate(std::max(now() - request_time_, *reported));
  get_channel();  // ready for the initiator's first channel packet
  post_callback(destination_->link_established_callback);
}

void LinkState::set_established_callback(Callback callback) {
  established_callback_ = std::move(callback);
  if (status_ == Link::ACTIVE && initiator_) post_callback(established_callback_);
}

void LinkState::set_closed_callback(Callback callback) {
  closed_callback_ = std::move(callback);
  if (status_ == Link::CLOSED) post_callback(closed_callback_);
}

// ---------------------------------------------------------------------------------------------
// Traffic

ReceivedLinkPacket ReceivedLinkPacket::of(const Packet& packet) {
  return ReceivedLinkPacket{packet.packet_type, packet.context, packet.hops, packet.data, packet.packet_hash};
}

// as RNS/Link.py, Link.receive
void LinkState::receive(const ReceivedLinkPacket& packet) {
  stack_->loop.assert_core_thread();
  if (status_ == Link::CLOSED) return;
  if (initiator_ && packet.context == Packet::KEEPALIVE && packet.data.size() == 1 &&
      packet.data[0] == LinkCrypto::KEEPALIVE_REQUEST) {
    return;
  }
  last_inbound_ = now();
  if (status_ == Link::STALE) {
    status_ = Link::ACTIVE;
    if (channel_) channel_->window_changed();  // writers held back while it was stale go on
  }
  if (packet.packet_type != Packet::DATA) return;

  switch (packet.context) {
    case Packet::LRRTT:
      handle_rtt_packet(packet);
      break;
    case Packet::KEEPALIVE:
      handle_keepalive(packet);
      break;
    case Packet::LINKCLOSE:
      handle_close(packet);
      break;
    case Packet::CHANNEL:
      release_held_proofs();  // the peer sent this only after it registered the earlier packets
      handle_channel(packet);
      break;
    case Packet::RESOURCE:
    case Packet::RESOURCE_ADV:
    case Packet::RESOURCE_REQ:
    case Packet::RESOURCE_HMU:
    case Packet::RESOURCE_ICL:
    case Packet::RESOURCE_RCL:
    case Packet::CACHE_REQUEST:
      if (status_ == Link::ACTIVE) resources().receive(packet);
      break;
    case Packet::NONE:
      // Plain link packets carry nothing this stack's programs use; they are read and ignored.
      if (token_ && !token_->decrypt(packet.data)) {
        log_lazy(LOG_DEBUG, [&] { return "Decryption failed on link " + prettyhexrep(link_id_); });
      }
      break;
    default:
      break;
  }
}

void LinkState::handle_keepalive(const ReceivedLinkPacket& packet) {
  // as RNS/Link.py: the responder answers only when it has been silent for a keepalive period
  if (!initiator_ && packet.data.size() == 1 && packet.data[0] == LinkCrypto::KEEPALIVE_REQUEST &&
      now() >= last_outbound_ + keepalive_) {
    send_keepalive(LinkCrypto::KEEPALIVE_RESPONSE);
  }
}

void LinkState::send_keepalive(std::uint8_t payload) {
  transmit(transport::finalize(LinkCrypto::link_packet(link_id_, Packet::DATA, Packet::KEEPALIVE, Bytes{payload})));
  last_keepalive_ = last_outbound_;
}

void LinkState::handle_close(const ReceivedLinkPacket& packet) {
  if (!token_) return;
  auto plaintext = token_->decrypt(packet.data);
  if (!plaintext || !LinkCrypto::is_linkclose_for(*plaintext, link_id_)) return;
  close(initiator_ ? Link::DESTINATION_CLOSED : Link::INITIATOR_CLOSED, false);
}

void LinkState::handle_channel(const ReceivedLinkPacket& packet) {
  if (!token_ || !channel_) {
    log_lazy(LOG_DEBUG, [&] { return "Channel data on " + prettyhexrep(link_id_) + " before its channel exists, dropped"; });
    return;
  }
  CoreBuffer plaintext(CoreBuffer::Use::open, packet.data.size());
  const auto length = token_->decrypt_into(packet.data, plaintext.data());
  if (!length) {
    log_lazy(LOG_DEBUG, [&] { return "Decryption failed on link " + prettyhexrep(link_id_); });
    return;
  }
  // Proven only when the channel kept it (or had it already), so a sender retransmits what we
  // could not take instead of believing it delivered.
  if (channel_->receive(ByteView(plaintext.data(), *length), packet.packet_hash)) prove(packet.packet_hash);
}

// Explicit proof of a received link packet, signed with this end's link signing key. It is held
// until the peer's next channel packet arrives or PROOF_HOLD passes: a reference sender registers
// a packet's receipt only once its interface has written the packet, and a proof that beats the
// registration is dropped, leaving the packet to be sent again (on a loaded machine a fifth of
// them, until the sender gave the link up). Its channel sends one packet at a time, each only
// after the last one's receipt was registered, so the next channel packet says the proofs before
// it are safe to send; the wait covers the last packet of a burst. Our own peers register first
// and lose nothing by it: in a stream the next packet comes at once.
void LinkState::prove(ByteView packet_hash) {
  if (held_proofs_.empty()) {
    held_since_ = now();
    schedule_timer(held_since_ + PROOF_HOLD);
  }
  held_proofs_.push_back(to_hash32(packet_hash));
}

// The held proofs are signed where it costs least: a turn's lone proof on the core (a worker's
// hand-off there and back costs more than the signature), several spread over the workers.
void LinkState::release_held_proofs() {
  if (held_proofs_.empty()) return;
  std::vector<Hash32> held;
  held.swap(held_proofs_);
  for (const Hash32& hash : held) {
    stack_->offload.submit(
        [key = *sig_prv_, hash, weak = weak_from_this()] {
          return [weak, proof = LinkCrypto::packet_proof_data(hash, key)]() mutable {
            auto self = weak.lock();
            if (self && self->status_ != Link::CLOSED) self->send_proof(std::move(proof));
          };
        },
        core::CoreOffload::Placement::core_when_alone);
  }
}

void LinkState::send_proof(Bytes proof) {
  transmit(transport::finalize(LinkCrypto::link_packet(link_id_, Packet::PROOF, Packet::NONE, std::move(proof))));
}

// as RNS/Packet.py, PacketReceipt.validate_link_proof; a turn's lone proof is checked on the core,
// several are spread over the workers.
void LinkState::receive_proof(const Packet& packet) {
  stack_->loop.assert_core_thread();
  if (packet.context == Packet::RESOURCE_PRF) {
    if (resources_) resources_->receive_proof(packet);
    return;
  }
  if (packet.data.size() != 96 || !peer_sig_pub_) return;
  Hash32 proven = to_hash32(ByteView(packet.data).first(32));
  auto receipt = receipts_.find(proven);
  if (receipt == receipts_.end() || receipt->second.checking) return;
  receipt->second.checking = true;
  stack_->offload.submit(
      [key = *peer_sig_pub_, data = packet.data, proven, weak = weak_from_this()] {
        const bool valid = LinkCrypto::validate_packet_proof(data, ByteView(data).first(32), key);
        return [weak, proven, valid] {
          if (auto self = weak.lock()) self->proof_checked(proven, valid);
        };
      },
      core::CoreOffload::Placement::core_when_alone);
}

void LinkState::proof_checked(const Hash32& packet_hash, bool valid) {
  auto receipt = receipts_.find(packet_hash);
  if (receipt == receipts_.end()) return;
  if (!valid) {
    receipt->second.checking = false;
    log_lazy(LOG_DEBUG, [&] { return "Invalid packet proof on link " + prettyhexrep(link_id_) + ", ignored"; });
    return;
  }
  last_proof_ = now();
  auto callback = std::move(receipt->second.callback);
  receipts_.erase(receipt);
  if (callback) callback(true);
}

std::optional<Hash32> LinkState::send(std::uint8_t context, ByteView plaintext, DeliveryCallback on_delivery) {
  stack_->loop.assert_core_thread();
  if (!token_ || status_ == Link::CLOSED) return std::nullopt;
  // Sealed where it is sent: header and token written straight into the packet's bytes.
  const std::size_t length = Packet::HEADER_MINSIZE + Cryptography::Token::token_length(plaintext.size());
  if (length > mtu_) {
    log_lazy(LOG_ERROR, [&] { return "Refused to send an oversized packet on link " + prettyhexrep(link_id_); });
    return std::nullopt;
  }
  CoreBuffer raw(CoreBuffer::Use::seal, length);
  write_link_header(raw.data(), link_id_, Packet::DATA, context);
  token_->encrypt_into(plaintext, raw.data() + Packet::HEADER_MINSIZE);
  const ByteView packet(raw.data(), length);
  const Hash32 hash = transport::packet_hash(packet);
  if (on_delivery) {
    const double sent_at = now();
    const double deadline = sent_at + std::max(rtt_.load() * 6.0, 0.005);
    receipts_[hash] = Receipt{std::move(on_delivery), sent_at, deadline};
    schedule_timer(deadline);
  }
  transmit(packet, hash);
  return hash;
}

void LinkState::set_receipt_timeout(const Hash32& packet_hash, double timeout) {
  auto receipt = receipts_.find(packet_hash);
  if (receipt == receipts_.end()) return;
  receipt->second.deadline = receipt->second.sent_at + timeout;
  schedule_timer(receipt->second.deadline);
}

void LinkState::transmit(const Packet& packet) { transmit(packet.raw, to_hash32(packet.packet_hash)); }

void LinkState::transmit(ByteView raw, const Hash32& packet_hash) {
  stack_->transport->outbound(raw, packet_hash, attached_interface_);
  last_outbound_ = now();
}

// ---------------------------------------------------------------------------------------------
// Timers

void LinkState::schedule_watchdog(double delay) {
  watchdog_timer_.expires_after(seconds(std::clamp(delay, 0.001, WATCHDOG_MAX_SLEEP)));
  watchdog_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->watchdog();
  });
}

// as RNS/Link.py, Link.__watchdog_job
void LinkState::watchdog() {
  const double current = now();
  switch (status_.load()) {
    case Link::PENDING:
    case Link::HANDSHAKE:
      if (current >= request_time_ + establishment_timeout_) {
        log_lazy(LOG_VERBOSE, [&] { return "Link establishment timed out for " + prettyhexrep(link_id_); });
        close(Link::TIMEOUT, false);
        return;
      }
      schedule_watchdog(request_time_ + establishment_timeout_ - current);
      return;
    case Link::ACTIVE: {
      const double last_in = std::max({last_inbound_, last_proof_, activated_at_});
      if (current >= last_in + keepalive_ || current >= last_outbound_ + keepalive_) {
        if (initiator_ && current >= last_keepalive_ + keepalive_) send_keepalive(LinkCrypto::KEEPALIVE_REQUEST);
        if (current >= last_in + stale_time_) {
          status_ = Link::STALE;
          schedule_watchdog(rtt_.load() * KEEPALIVE_TIMEOUT_FACTOR + STALE_GRACE);
        } else {
          schedule_watchdog(keepalive_);
        }
      } else {
        schedule_watchdog(std::min(last_in, last_outbound_) + keepalive_ - current);
      }
      return;
    }
    case Link::STALE:
      close(Link::TIMEOUT, true);
      return;
    default:
      return;
  }
}

void LinkState::schedule_timer(double deadline) {
  if (timer_due_ != 0 && timer_due_ <= deadline) return;
  timer_due_ = deadline;
  deadline_timer_.expires_after(seconds(std::max(0.0, deadline - now())));
  deadline_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void LinkState::on_timer() {
  timer_due_ = 0;
  const double current = now();
  if (!held_proofs_.empty() && current >= held_since_ + PROOF_HOLD) release_held_proofs();
  std::vector<DeliveryCallback> expired;
  for (auto it = receipts_.begin(); it != receipts_.end();) {
    // A receipt whose proof is being checked right now is not timed out under it.
    if (it->second.deadline <= current && !it->second.checking) {
      expired.push_back(std::move(it->second.callback));
      it = receipts_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& callback : expired) {
    if (callback) callback(false);
  }
  double earliest = held_proofs_.empty() ? 0 : held_since_ + PROOF_HOLD;
  for (const auto& [hash, receipt] : receipts_) {
    // One still being checked gets another look a little later.
    double due = receipt.checking ? std::max(receipt.deadline, current + 0.05) : receipt.deadline;
    if (earliest == 0 || due < earliest) earliest = due;
  }
  if (earliest != 0) schedule_timer(earliest);
}

// ---------------------------------------------------------------------------------------------
// Teardown

void LinkState::teardown() {
  stack_->loop.assert_core_thread();
  if (status_ == Link::CLOSED) return;
  close(initiator_ ? Link::INITIATOR_CLOSED : Link::DESTINATION_CLOSED, status_ != Link::PENDING);
}

void LinkState::interface_gone() { close(Link::TIMEOUT, false); }

// as RNS/Link.py, Link.link_closed
void LinkState::close(std::uint8_t reason, bool send_close_packet) {
  if (status_ == Link::CLOSED) return;
  const bool was_pending = status_ == Link::PENDING;
  if (send_close_packet && token_) {
    // What the peer sent last is proven before the link goes, or its sender sends it again into
    // a closed link until it gives up.
    for (const Hash32& hash : held_proofs_) send_proof(LinkCrypto::packet_proof_data(hash, *sig_prv_));
    send(Packet::LINKCLOSE, LinkCrypto::linkclose_plaintext(link_id_));
  }
  status_ = Link::CLOSED;
  teardown_reason_ = reason;
  watchdog_timer_.cancel();
  deadline_timer_.cancel();
  timer_due_ = 0;
  receipts_.clear();
  held_proofs_.clear();
  if (channel_) channel_->shutdown();
  if (resources_) resources_->link_closed();
  token_.reset();
  auto self = shared_from_this();  // the transport's reference may be the last one
  stack_->transport->forget_link(link_id_);
  if (initiator_ && was_pending) stack_->transport->link_request_failed(destination_->hash);
  log_lazy(LOG_DEBUG, [&] { return "Link " + prettyhexrep(link_id_) + " closed"; });
  post_callback(closed_callback_);
}

LinkResources& LinkState::resources() {
  stack_->loop.assert_core_thread();
  if (!resources_) resources_ = std::make_unique<LinkResources>(*this);
  return *resources_;
}

std::optional<Bytes> LinkState::encrypt(ByteView plaintext) {
  if (!token_) return std::nullopt;
  return token_->encrypt(plaintext);
}

std::optional<Bytes> LinkState::decrypt(ByteView token) {
  if (!token_) return std::nullopt;
  return token_->decrypt(token);
}

void LinkState::send_unencrypted(std::uint8_t packet_type, std::uint8_t context, Bytes data) {
  stack_->loop.assert_core_thread();
  if (status_ == Link::CLOSED) return;
  try {
    transmit(transport::finalize(LinkCrypto::link_packet(link_id_, packet_type, context, std::move(data)), mtu_));
  } catch (const std::length_error&) {
    log_lazy(LOG_ERROR, [&] { return "Refused to send an oversized packet on link " + prettyhexrep(link_id_); });
  }
}

std::shared_ptr<ChannelState> LinkState::get_channel() {
  stack_->loop.assert_core_thread();
  if (!channel_) channel_ = ChannelState::create(shared_from_this());
  return channel_;
}

}  // namespace RNS
