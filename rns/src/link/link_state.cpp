#include "link/link_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/stack.h"
#include "destination_state.h"
#include "link/channel_state.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/packet_builders.h"

namespace RNS {

namespace {
constexpr std::uint8_t kKeepaliveRequest = 0xFF;
constexpr std::uint8_t kKeepaliveResponse = 0xFE;
}  // namespace

LinkState::LinkState(std::shared_ptr<core::Stack> stack, std::shared_ptr<DestinationState> destination,
                     bool initiator)
    : stack_(std::move(stack)),
      destination_(std::move(destination)),
      initiator_(initiator),
      queue_(core::SerialQueue::create(stack_->callbacks)),
      mtu_(Packet::MTU),
      mdu_(link_mdu(Packet::MTU)),
      prv_(Cryptography::X25519PrivateKey::generate()),
      watchdog_timer_(stack_->loop.context()),
      receipt_timer_(stack_->loop.context()) {}

LinkState::~LinkState() = default;

core::Stack& LinkState::stack() const { return *stack_; }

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

// ---------------------------------------------------------------------------------------------
// Establishment

// as RNS/Link.py, Link.__init__ (initiator branch)
std::shared_ptr<LinkState> LinkState::open(std::shared_ptr<DestinationState> destination, Callback established,
                                           Callback closed) {
  auto& transport = *destination->stack->transport;
  auto link = std::shared_ptr<LinkState>(new LinkState(destination->stack, destination, true));
  link->established_callback_ = std::move(established);
  link->closed_callback_ = std::move(closed);
  link->sig_prv_ = Cryptography::Ed25519PrivateKey::generate();
  link->expected_hops_ = transport.hops_to(destination->hash);
  link->establishment_timeout_ = transport.first_hop_timeout(destination->hash) +
                                 ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, link->expected_hops_);

  std::size_t proposed_mtu = transport.next_hop_interface_hw_mtu(destination->hash).value_or(Packet::MTU);
  Bytes request_data = linkrequest_data(link->prv_.public_key(), link->sig_prv_->public_key(),
                                        signalling_bytes(proposed_mtu, link->mode_));
  Packet request = transport::make_link_request(destination->hash, std::move(request_data));
  link->link_id_ = to_hash16(link_id_from_lr_packet(request));
  transport.register_link(link);
  link->request_time_ = link->now();
  link->schedule_watchdog(link->establishment_timeout_);
  transport.outbound(request);
  link->had_outbound();
  log_lazy(LOG_DEBUG, [&] {
    return "Link request " + prettyhexrep(link->link_id_) + " sent to " + destination->to_string();
  });
  return link;
}

// as RNS/Link.py, Link.validate_request
void LinkState::accept_request(core::Stack& stack, const std::shared_ptr<DestinationState>& destination,
                               const Packet& request, Interface& from) {
  const std::size_t size = request.data.size();
  if (size != LINK_ECPUBSIZE && size != LINK_ECPUBSIZE + LINK_MTU_SIZE) {
    log_lazy(LOG_DEBUG, [&] {
      return "Invalid link request payload size of " + std::to_string(size) + " bytes, dropping request";
    });
    return;
  }
  auto link = std::shared_ptr<LinkState>(new LinkState(destination->stack, destination, false));
  try {
    ByteView data = request.data;
    link->peer_sig_pub_ = Cryptography::Ed25519PublicKey::from_public_bytes(data.subspan(32, 32));
    link->link_id_ = to_hash16(link_id_from_lr_packet(request));
    if (auto signalled = link_signalling_from_request(data)) {
      if (signalled->mode != MODE_AES256_CBC) {
        log_lazy(LOG_DEBUG, [&] { return "Dropped link request with unsupported mode"; });
        return;
      }
      link->mtu_ = signalled->mtu == 0 ? Packet::MTU : signalled->mtu;
    }
    link->mdu_ = link_mdu(link->mtu_);
    link->establishment_timeout_ = ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, request.hops) + KEEPALIVE_MAX;
    link->handshake(data.first(32));
    link->attached_interface_ = &from;
    link->status_ = Link::HANDSHAKE;

    Bytes signalling = signalling_bytes(link->mtu_, link->mode_);
    Bytes proof = lrproof_data(*destination->identity, link->link_id_, link->prv_.public_key(), signalling);
    link->send_raw(transport::make_lrproof(link->link_id_, std::move(proof)));
    link->request_time_ = link->now();
    link->last_inbound_ = link->request_time_;
    stack.transport->register_link(link);
    link->schedule_watchdog(link->establishment_timeout_);
    log_lazy(LOG_DEBUG, [&] {
      return "Incoming link request " + prettyhexrep(link->link_id_) + " accepted on " + from.to_string();
    });
  } catch (const std::exception& error) {
    log_lazy(LOG_VERBOSE, [&] { return std::string("Validating link request failed: ") + error.what(); });
  }
}

void LinkState::handshake(ByteView peer_public_key) {
  Bytes shared = prv_.exchange(Cryptography::X25519PublicKey::from_public_bytes(peer_public_key));
  token_.emplace(derive_link_key(shared, link_id_));
}

// as RNS/Link.py, Link.validate_proof
void LinkState::validate_proof(const Packet& packet) {
  if (status_ != Link::PENDING) return;
  auto proof = parse_lrproof(packet.data);
  if (!proof || proof->mode != mode_) {
    log_lazy(LOG_DEBUG, [&] { return "Malformed link request proof for " + prettyhexrep(link_id_); });
    return;
  }
  const Identity& identity = *destination_->identity;
  if (!verify_lrproof(identity, link_id_, *proof)) {
    log_lazy(LOG_DEBUG, [&] { return "Invalid link proof signature received by " + prettyhexrep(link_id_) + ". Ignoring."; });
    return;
  }
  try {
    handshake(proof->responder_public_key);
  } catch (const std::exception&) {
    return;
  }
  peer_sig_pub_ = identity.sig_pub();
  attached_interface_ = packet.receiving_interface;
  std::size_t mtu = proof->confirmed_mtu.value_or(Packet::MTU);
  mtu_ = mtu;
  mdu_ = link_mdu(mtu);
  activate(now() - request_time_);
  last_proof_ = activated_at_;
  send_rtt_packet();
  log_lazy(LOG_DEBUG, [&] {
    return "Link " + prettyhexrep(link_id_) + " established with " + destination_->to_string();
  });
  if (established_callback_) queue_->post([callback = established_callback_, self = shared_from_this()] { callback(Link(self)); });
}

void LinkState::activate(double rtt) {
  rtt_ = rtt;
  status_ = Link::ACTIVE;
  activated_at_ = now();
  update_keepalive();
  schedule_watchdog(keepalive_);
}

void LinkState::update_keepalive() {
  double rtt = rtt_.load();
  keepalive_ = std::clamp(rtt * (KEEPALIVE_MAX / KEEPALIVE_MAX_RTT), KEEPALIVE_MIN, KEEPALIVE_MAX);
  stale_time_ = keepalive_ * STALE_FACTOR;
}

void LinkState::send_rtt_packet() { send(Packet::LRRTT, rtt_payload(rtt_.load())); }

// as RNS/Link.py, Link.rtt_packet
void LinkState::handle_rtt_packet(const Packet& packet) {
  if (initiator_ || status_ != Link::HANDSHAKE) return;
  auto plaintext = token_->decrypt(packet.data);
  if (!plaintext) return;
  auto reported = parse_rtt_payload(*plaintext);
  if (!reported) {
    log("Error occurred while processing RTT packet, tearing down link", LOG_ERROR);
    teardown();
    return;
  }
  double measured = now() - request_time_;
  expected_hops_ = packet.hops;
  activate(std::max(measured, *reported));
  get_channel();  // ready before the initiator's first channel packet
  if (destination_->link_established_callback) {
    queue_->post([callback = destination_->link_established_callback, self = shared_from_this()] {
      callback(Link(self));
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Traffic

// as RNS/Link.py, Link.receive
void LinkState::receive(const Packet& packet) {
  if (status_ == Link::CLOSED) return;
  if (initiator_ && packet.context == Packet::KEEPALIVE && packet.data.size() == 1 &&
      packet.data[0] == kKeepaliveRequest) {
    return;
  }
  last_inbound_ = now();
  if (status_ == Link::STALE) status_ = Link::ACTIVE;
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
      handle_channel(packet);
      break;
    case Packet::NONE:
      if (!token_) return;
      if (!token_->decrypt(packet.data)) {
        log_lazy(LOG_DEBUG, [&] { return "Decryption failed on link " + prettyhexrep(link_id_); });
      }
      break;
    default:
      break;
  }
}

void LinkState::handle_keepalive(const Packet& packet) {
  // as RNS/Link.py: the responder answers only when it has been silent for a keepalive period
  if (!initiator_ && packet.data.size() == 1 && packet.data[0] == kKeepaliveRequest &&
      now() >= last_outbound_ + keepalive_) {
    send_raw(transport::make_link_packet(link_id_, Packet::DATA, Packet::KEEPALIVE, Bytes{kKeepaliveResponse}));
    had_outbound(true);
  }
}

void LinkState::handle_close(const Packet& packet) {
  if (!token_) return;
  auto plaintext = token_->decrypt(packet.data);
  if (!plaintext || !equal(*plaintext, link_id_)) return;
  close(initiator_ ? Link::DESTINATION_CLOSED : Link::INITIATOR_CLOSED, false);
}

void LinkState::handle_channel(const Packet& packet) {
  if (!token_ || !channel_) {
    log_lazy(LOG_DEBUG, [&] { return "Channel data on " + prettyhexrep(link_id_) + " before its channel exists, dropped"; });
    return;
  }
  auto plaintext = token_->decrypt(packet.data);
  if (!plaintext) {
    log_lazy(LOG_DEBUG, [&] { return "Decryption failed on link " + prettyhexrep(link_id_); });
    return;
  }
  // Prove only what the channel kept (or already had), so a sender retransmits what we could not
  // take instead of believing it delivered.
  if (channel_->receive(*plaintext)) prove(packet);
}

// Explicit proof of a link packet, signed with this end's link signing key.
void LinkState::prove(const Packet& packet) {
  Bytes signature = initiator_ ? sig_prv_->sign(packet.packet_hash) : destination_->identity->sign(packet.packet_hash);
  send_raw(transport::make_link_packet(link_id_, Packet::PROOF, Packet::NONE, concat(packet.packet_hash, signature)));
  had_outbound();
}

// as RNS/Packet.py, PacketReceipt.validate_link_proof
void LinkState::receive_proof(const Packet& packet) {
  if (packet.data.size() != 96 || !peer_sig_pub_) return;
  Hash32 proven = to_hash32(ByteView(packet.data).first(32));
  auto receipt = receipts_.find(proven);
  if (receipt == receipts_.end()) return;
  if (!peer_sig_pub_->verify(ByteView(packet.data).subspan(32), proven)) {
    log_lazy(LOG_DEBUG, [&] { return "Invalid packet proof on link " + prettyhexrep(link_id_) + ", ignored"; });
    return;
  }
  last_proof_ = now();
  auto callback = std::move(receipt->second.callback);
  receipts_.erase(receipt);
  if (callback) callback(true);
}

bool LinkState::send(std::uint8_t context, ByteView plaintext, DeliveryCallback on_delivery,
                     std::optional<double> timeout) {
  if (!token_ || status_ == Link::CLOSED) return false;
  Packet packet = transport::make_link_packet(link_id_, Packet::DATA, context, token_->encrypt(plaintext));
  if (packet.raw.size() > mtu_) {
    log_lazy(LOG_ERROR, [&] { return "Refused to send an oversized packet on link " + prettyhexrep(link_id_); });
    return false;
  }
  if (on_delivery) {
    // Registered before sending: a fast proof must find its receipt.
    double deadline = now() + timeout.value_or(std::max(rtt_.load() * 6.0, 0.005));
    receipts_[packet.packet_hash] = Receipt{std::move(on_delivery), deadline};
    last_receipt_ = packet.packet_hash;
    schedule_receipts();
  }
  send_raw(packet);
  had_outbound(context == Packet::KEEPALIVE);
  return true;
}

void LinkState::rearm_receipt(const Hash32& packet_hash, double timeout) {
  auto receipt = receipts_.find(packet_hash);
  if (receipt == receipts_.end()) return;
  receipt->second.deadline = now() + timeout;
  schedule_receipts();
}

void LinkState::send_raw(const Packet& packet) {
  if (attached_interface_ != nullptr) stack_->transport->outbound(packet, attached_interface_);
}

void LinkState::had_outbound(bool keepalive) {
  last_outbound_ = now();
  if (keepalive) last_keepalive_ = last_outbound_;
}

// ---------------------------------------------------------------------------------------------
// Timers

void LinkState::schedule_watchdog(double seconds) {
  seconds = std::clamp(seconds, 0.001, WATCHDOG_MAX_SLEEP);
  watchdog_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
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
      double last_in = std::max({last_inbound_, last_proof_, activated_at_});
      if (current >= last_in + keepalive_ || current >= last_outbound_ + keepalive_) {
        if (initiator_ && current >= last_keepalive_ + keepalive_) {
          send_raw(transport::make_link_packet(link_id_, Packet::DATA, Packet::KEEPALIVE, Bytes{kKeepaliveRequest}));
          had_outbound(true);
        }
        if (current >= last_in + stale_time_) {
          status_ = Link::STALE;
          schedule_watchdog(rtt_.load() * KEEPALIVE_TIMEOUT_FACTOR + STALE_GRACE);
        } else {
          schedule_watchdog(keepalive_);
        }
      } else {
        schedule_watchdog(last_in + keepalive_ - current);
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

void LinkState::schedule_receipts() {
  if (receipts_.empty()) return;
  double earliest = std::min_element(receipts_.begin(), receipts_.end(), [](const auto& a, const auto& b) {
                      return a.second.deadline < b.second.deadline;
                    })->second.deadline;
  receipt_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, earliest - now()))));
  receipt_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->check_receipts();
  });
}

void LinkState::check_receipts() {
  const double current = now();
  std::vector<DeliveryCallback> expired;
  for (auto it = receipts_.begin(); it != receipts_.end();) {
    if (it->second.deadline <= current) {
      expired.push_back(std::move(it->second.callback));
      it = receipts_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& callback : expired) {
    if (callback) callback(false);
  }
  schedule_receipts();
}

// ---------------------------------------------------------------------------------------------
// Teardown

void LinkState::teardown() {
  if (status_ == Link::CLOSED) return;
  close(initiator_ ? Link::INITIATOR_CLOSED : Link::DESTINATION_CLOSED, status_ != Link::PENDING);
}

void LinkState::interface_gone() { close(Link::TIMEOUT, false); }

void LinkState::set_closed_callback(Callback callback) {
  closed_callback_ = std::move(callback);
  if (status_ == Link::CLOSED && closed_callback_) {
    queue_->post([callback = closed_callback_, self = shared_from_this()] { callback(Link(self)); });
  }
}

// as RNS/Link.py, Link.link_closed
void LinkState::close(std::uint8_t reason, bool send_close_packet) {
  if (status_ == Link::CLOSED) return;
  if (send_close_packet && token_) send(Packet::LINKCLOSE, link_id_);
  status_ = Link::CLOSED;
  teardown_reason_ = reason;
  watchdog_timer_.cancel();
  receipt_timer_.cancel();
  auto pending = std::move(receipts_);
  receipts_.clear();
  if (channel_) channel_->shutdown();
  token_.reset();
  auto self = shared_from_this();
  stack_->transport->forget_link(link_id_);
  log_lazy(LOG_DEBUG, [&] { return "Link " + prettyhexrep(link_id_) + " closed"; });
  if (closed_callback_) queue_->post([callback = closed_callback_, self] { callback(Link(self)); });
}

std::shared_ptr<ChannelState> LinkState::get_channel() {
  if (!channel_) channel_ = std::make_shared<ChannelState>(shared_from_this());
  return channel_;
}

}  // namespace RNS
