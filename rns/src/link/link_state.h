#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/token.h"
#include "rns/crypto/x25519.h"
#include "rns/link.h"
#include "rns/packet.h"

namespace RNS {

class Interface;
class ChannelState;
class LinkResources;
struct DestinationState;
namespace core {
class Stack;
class SerialQueue;
}  // namespace core

// A packet to a link as the link reads it: views into bytes that live for the call, so a link's
// traffic is read where it arrived (the transport's fast path) as well as from a parsed Packet.
struct ReceivedLinkPacket {
  std::uint8_t packet_type = Packet::DATA;
  std::uint8_t context = Packet::NONE;
  std::uint8_t hops = 0;
  ByteView data;
  ByteView packet_hash;

  static ReceivedLinkPacket of(const Packet& packet);
};

// One link end, owned by the stack's core thread: handshake, keys, keepalive and stale
// detection, teardown, packet proofs and receipts, and the channel riding on it.
// Mirrors RNS/Link.py; asio timers on the core loop replace the reference's watchdog thread.
class LinkState : public std::enable_shared_from_this<LinkState> {
 public:
  // as RNS/Link.py
  static constexpr double ESTABLISHMENT_TIMEOUT_PER_HOP = 6.0;
  static constexpr double KEEPALIVE_MIN = 5.0;
  static constexpr double KEEPALIVE_MAX = 360.0;
  static constexpr double KEEPALIVE_MAX_RTT = 1.75;
  static constexpr double STALE_FACTOR = 2.0;
  static constexpr double STALE_GRACE = 5.0;
  static constexpr double KEEPALIVE_TIMEOUT_FACTOR = 4.0;
  static constexpr double WATCHDOG_MAX_SLEEP = 5.0;
  // Longest a proof of a received packet waits for the peer's next channel packet (see prove).
  static constexpr double PROOF_HOLD = 0.025;

  using Callback = Link::Callback;
  // Outcome of a sent packet that asked for a proof: true when proven, false on time-out.
  using DeliveryCallback = std::function<void(bool delivered)>;

  // The initiator's ephemeral keys, made on the opening thread rather than the core's.
  struct InitiatorKeys {
    Cryptography::X25519PrivateKey prv = Cryptography::X25519PrivateKey::generate();
    Cryptography::Ed25519PrivateKey sig_prv = Cryptography::Ed25519PrivateKey::generate();
  };

  // Initiator: builds the request and sends it (core thread). `first_hop_timeout`: the shared
  // instance's figure, when the stack is attached to one.
  static std::shared_ptr<LinkState> open(std::shared_ptr<DestinationState> destination, InitiatorKeys keys,
                                         Callback established, Callback closed,
                                         std::optional<double> first_hop_timeout = std::nullopt);
  // Responder: validates a link request for a local destination and answers it with a proof.
  // `link_id` is the request's as it was sent (see TransportCore::handle_link_request).
  static void accept_request(const std::shared_ptr<DestinationState>& destination, const Packet& request,
                             Interface& from, const Hash16& link_id);

  ~LinkState();

  // Readable from any thread.
  const Hash16& link_id() const { return link_id_; }
  std::uint8_t status() const { return status_.load(); }
  std::optional<std::uint8_t> teardown_reason() const;
  bool is_initiator() const { return initiator_; }
  std::optional<double> rtt() const;
  std::size_t mtu() const { return mtu_.load(); }
  std::size_t mdu() const { return mdu_.load(); }
  core::Stack& stack() const { return *stack_; }
  const std::shared_ptr<core::Stack>& stack_ptr() const { return stack_; }
  const std::shared_ptr<core::SerialQueue>& queue() const { return queue_; }

  // Core thread only.
  Interface* attached_interface() const { return attached_interface_; }
  std::uint8_t expected_hops() const { return expected_hops_; }
  void receive(const ReceivedLinkPacket& packet);
  void receive_proof(const Packet& packet);
  void validate_proof(const Packet& packet);
  void teardown();
  void interface_gone();
  void set_established_callback(Callback callback);
  void set_closed_callback(Callback callback);
  std::shared_ptr<ChannelState> get_channel();

  // Encrypts and sends one DATA packet. With on_delivery, a receipt is registered before
  // sending (a fast proof must find it) and reports the packet's fate; returns its hash.
  std::optional<Hash32> send(std::uint8_t context, ByteView plaintext, DeliveryCallback on_delivery = {});
  // Sets a receipt's time-out, counted from when its packet was sent.
  void set_receipt_timeout(const Hash32& packet_hash, double seconds);
  // Sends the explicit proof of a received packet, by its hash, once it is safe to (see there).
  void prove(ByteView packet_hash);

  // Resources: the link's table (made on first use), the link key for a resource's whole
  // stream, and packets the link key does not cover (parts, resource proofs, cache requests).
  LinkResources& resources();
  std::optional<Bytes> encrypt(ByteView plaintext);
  std::optional<Bytes> decrypt(ByteView token);
  void send_unencrypted(std::uint8_t packet_type, std::uint8_t context, Bytes data);

 private:
  LinkState(std::shared_ptr<core::Stack> stack, std::shared_ptr<DestinationState> destination, bool initiator,
            Cryptography::X25519PrivateKey prv);

  struct CheckedProof {
    bool valid = false;
    Bytes derived_key;
    std::uint32_t mtu = 0;
  };
  void proof_validated(const CheckedProof& checked, Interface* interface);

  struct Receipt {
    DeliveryCallback callback;
    double sent_at = 0;
    double deadline = 0;
    bool checking = false;  // a proof for it is being verified on a worker
  };

  void activate(double rtt);
  void handle_rtt_packet(const ReceivedLinkPacket& packet);
  void handle_keepalive(const ReceivedLinkPacket& packet);
  void handle_close(const ReceivedLinkPacket& packet);
  void handle_channel(const ReceivedLinkPacket& packet);
  void proof_checked(const Hash32& packet_hash, bool valid);
  void send_keepalive(std::uint8_t payload);
  void transmit(const Packet& packet);
  void transmit(ByteView raw, const Hash32& packet_hash);
  void close(std::uint8_t reason, bool send_close_packet);
  void post_callback(const Callback& callback);
  double now() const;

  void schedule_watchdog(double seconds);
  void watchdog();
  // Arms the link's deadline timer (receipts' time-outs, held proofs), unless it already fires at
  // or before it.
  void schedule_timer(double deadline);
  void on_timer();
  void release_held_proofs();
  void send_proof(Bytes proof);

  std::shared_ptr<core::Stack> stack_;
  std::shared_ptr<DestinationState> destination_;
  const bool initiator_;
  std::shared_ptr<core::SerialQueue> queue_;
  Hash16 link_id_{};
  std::atomic<std::uint8_t> status_{Link::PENDING};
  std::atomic<int> teardown_reason_{-1};
  std::atomic<std::size_t> mtu_;
  std::atomic<std::size_t> mdu_;
  std::atomic<double> rtt_{-1.0};
  std::uint8_t mode_;

  Interface* attached_interface_ = nullptr;
  std::uint8_t expected_hops_ = 0;
  double establishment_timeout_ = 0;
  double request_time_ = 0;
  double activated_at_ = 0;
  double last_inbound_ = 0;
  double last_outbound_ = 0;
  double last_keepalive_ = 0;
  double last_proof_ = 0;
  double keepalive_ = KEEPALIVE_MAX;
  bool proof_checking_ = false;  // a link request proof is being checked on a worker
  double stale_time_ = KEEPALIVE_MAX * STALE_FACTOR;

  Cryptography::X25519PrivateKey prv_;
  // Signs our proofs: the initiator's ephemeral key, or the destination identity's key.
  std::optional<Cryptography::Ed25519PrivateKey> sig_prv_;
  // Checks the peer's proofs.
  std::optional<Cryptography::Ed25519PublicKey> peer_sig_pub_;
  std::optional<Cryptography::Token> token_;

  Callback established_callback_;
  Callback closed_callback_;

  asio::steady_timer watchdog_timer_;
  asio::steady_timer deadline_timer_;
  std::unordered_map<Hash32, Receipt, HashKey> receipts_;
  double timer_due_ = 0;  // 0: not armed
  std::vector<Hash32> held_proofs_;  // received packets to prove, oldest first
  double held_since_ = 0;
  std::shared_ptr<ChannelState> channel_;
  std::unique_ptr<LinkResources> resources_;
};

}  // namespace RNS
