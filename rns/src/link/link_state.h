#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/steady_timer.hpp>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/token.h"
#include "rns/crypto/x25519.h"
#include "rns/hash.h"
#include "rns/link.h"
#include "rns/packet.h"

namespace RNS {

class Interface;
class ChannelState;
struct DestinationState;
namespace core {
class Stack;
class SerialQueue;
}  // namespace core

// One link end, owned by the stack's core thread: handshake, keys, keepalive and stale
// detection, teardown, packet proofs and receipts, and the channel riding on it.
// Mirrors RNS/Link.py; its timers are asio timers on the core loop instead of a watchdog thread.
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
  static constexpr std::uint8_t MODE_AES256_CBC = 0x01;

  using Callback = Link::Callback;
  // Outcome of a sent packet that asked for a proof.
  using DeliveryCallback = std::function<void(bool delivered)>;

  // Initiator: builds the request and sends it; on the core thread.
  static std::shared_ptr<LinkState> open(std::shared_ptr<DestinationState> destination, Callback established,
                                         Callback closed);
  // Responder: validates a link request for a local destination and answers it with a proof.
  static void accept_request(core::Stack& stack, const std::shared_ptr<DestinationState>& destination,
                             const Packet& request, Interface& from);

  ~LinkState();

  // Read anywhere.
  const Hash16& link_id() const { return link_id_; }
  std::uint8_t status() const { return status_.load(); }
  std::optional<std::uint8_t> teardown_reason() const;
  bool is_initiator() const { return initiator_; }
  std::optional<double> rtt() const;
  std::size_t mtu() const { return mtu_.load(); }
  std::size_t mdu() const { return mdu_.load(); }
  core::Stack& stack() const;
  const std::shared_ptr<core::SerialQueue>& queue() const { return queue_; }

  // Core thread only.
  Interface* attached_interface() const { return attached_interface_; }
  std::uint8_t expected_hops() const { return expected_hops_; }
  void receive(const Packet& packet);
  void receive_proof(const Packet& packet);
  void validate_proof(const Packet& packet);
  void teardown();
  void interface_gone();
  void set_established_callback(Callback callback) { established_callback_ = std::move(callback); }
  void set_closed_callback(Callback callback);

  // Encrypts and sends one DATA packet on the link. With on_delivery, a receipt is registered
  // before sending and the callback learns whether a proof came within the time-out.
  bool send(std::uint8_t context, ByteView plaintext, DeliveryCallback on_delivery = {},
            std::optional<double> timeout = std::nullopt);
  // The receipt of the last packet sent with a delivery callback, for re-arming its time-out.
  std::optional<Hash32> last_receipt() const { return last_receipt_; }
  void rearm_receipt(const Hash32& packet_hash, double timeout);

  std::shared_ptr<ChannelState> get_channel();

 private:
  LinkState(std::shared_ptr<core::Stack> stack, std::shared_ptr<DestinationState> destination, bool initiator);

  struct Receipt {
    DeliveryCallback callback;
    double deadline = 0;
  };

  void handshake(ByteView peer_public_key);
  void activate(double rtt);
  void update_keepalive();
  void send_rtt_packet();
  void handle_rtt_packet(const Packet& packet);
  void handle_keepalive(const Packet& packet);
  void handle_close(const Packet& packet);
  void handle_channel(const Packet& packet);
  void prove(const Packet& packet);
  void send_raw(const Packet& packet);
  void close(std::uint8_t reason, bool send_close_packet);
  void had_outbound(bool keepalive = false);
  double now() const;

  void schedule_watchdog(double seconds);
  void watchdog();
  void schedule_receipts();
  void check_receipts();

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
  std::uint8_t mode_ = MODE_AES256_CBC;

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
  double stale_time_ = KEEPALIVE_MAX * STALE_FACTOR;

  Cryptography::X25519PrivateKey prv_;
  std::optional<Cryptography::Ed25519PrivateKey> sig_prv_;  // initiator's ephemeral signing key
  std::optional<Cryptography::Ed25519PublicKey> peer_sig_pub_;
  std::optional<Cryptography::Token> token_;

  Callback established_callback_;
  Callback closed_callback_;

  asio::steady_timer watchdog_timer_;
  asio::steady_timer receipt_timer_;
  std::unordered_map<Hash32, Receipt, HashKey> receipts_;
  std::optional<Hash32> last_receipt_;
  std::shared_ptr<ChannelState> channel_;
};

}  // namespace RNS
