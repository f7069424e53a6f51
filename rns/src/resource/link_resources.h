#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>

#include "hash.h"
#include "resource/incoming_resource.h"
#include "resource/outgoing_resource.h"
#include "rns/link.h"
#include "rns/packet.h"
#include "rns/resource.h"

namespace RNS {

class LinkState;

// One transfer behind its public Resource handles: the sans-I/O end (sending or receiving) on the
// core thread, and what other threads may read of it.
class ResourceState {
 public:
  ResourceState(std::shared_ptr<LinkState> link, std::optional<resource::OutgoingResource> outgoing,
                std::optional<resource::IncomingResource> incoming, Resource::Callback callback);

  const std::shared_ptr<LinkState> link;
  const bool initiator;
  const Bytes hash;
  const std::size_t transfer_size;
  const std::size_t data_size;
  const std::size_t parts;
  const bool compressed;

  // Any thread.
  std::uint8_t status() const { return status_.load(std::memory_order_acquire); }
  double progress() const { return progress_.load(std::memory_order_relaxed); }
  Bytes data() const;

  // Core thread.
  std::optional<resource::OutgoingResource> outgoing;
  std::optional<resource::IncomingResource> incoming;
  Resource::Callback callback;
  Resource::Callback progress_callback;
  std::atomic<bool> progress_pending{false};  // a progress call is queued and has not run yet
  void publish();  // copies the end's status, progress and (once complete) data for other threads

 private:
  std::atomic<std::uint8_t> status_{Resource::NONE};
  std::atomic<double> progress_{0.0};
  mutable std::mutex data_mutex_;
  Bytes data_;
};

// The resources of one link, on the core thread: dispatch of the resource packet contexts to
// their transfers, the link's acceptance policy, one timer for every transfer's time-outs, and
// the proofs of recent incoming resources, sent again when the sender asks for them by hash (as
// the reference's packet cache answers a CACHE_REQUEST). Owned by its link.
class LinkResources {
 public:
  // Incoming transfers one link carries at once; advertisements beyond are refused.
  static constexpr std::size_t MAX_INCOMING = 4;
  // Proofs kept for senders whose copy was lost.
  static constexpr std::size_t KEPT_PROOFS = 8;

  explicit LinkResources(LinkState& link);
  ~LinkResources();

  // DATA with a resource context or CACHE_REQUEST.
  void receive(const Packet& packet);
  // A PROOF with context RESOURCE_PRF.
  void receive_proof(const Packet& packet);
  void start(const std::shared_ptr<ResourceState>& resource);
  void cancel(const std::shared_ptr<ResourceState>& resource);
  // The link closed: every transfer still running fails.
  void link_closed();

  std::uint8_t strategy = Link::ACCEPT_NONE;
  Link::ResourceFilter filter;
  Resource::Callback started_callback;
  Resource::Callback concluded_callback;

 private:
  void on_advertisement(const Packet& packet);
  void accept(const resource::Advertisement& advertisement);
  void refuse(const Bytes& hash);
  void on_request(ByteView plaintext);
  void on_hashmap_update(ByteView plaintext);
  void on_part(ByteView part);
  void on_cancel(ByteView plaintext, bool from_sender);
  void on_cache_request(ByteView packet_hash);
  void finish_incoming(const std::shared_ptr<ResourceState>& resource);
  void send(const resource::ResourcePackets& packets);
  void after_change(const std::shared_ptr<ResourceState>& resource);
  void conclude(const std::shared_ptr<ResourceState>& resource);
  void schedule();
  void on_timer();
  std::shared_ptr<ResourceState> find(std::vector<std::shared_ptr<ResourceState>>& table, ByteView hash) const;

  LinkState& link_;
  std::vector<std::shared_ptr<ResourceState>> outgoing_;
  std::vector<std::shared_ptr<ResourceState>> incoming_;
  std::deque<std::pair<Hash32, Bytes>> kept_proofs_;
  std::optional<std::size_t> last_window_;
  asio::steady_timer timer_;
  double timer_due_ = 0;  // 0: not armed
};

}  // namespace RNS
