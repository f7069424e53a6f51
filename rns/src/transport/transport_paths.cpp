/*
 * Answers path queries from the path table and local destinations, and derives timeouts from
 * interface bitrates. It also marks paths for expiry, sends path requests, and lets threads other
 * than the core thread wait for a path. Waiters sleep on a generation counter that
 * notify_path_waiters bumps. Incoming path requests are filtered by destination and tag, then
 * handled in one of three ways. A local destination answers with its own announce. A known path is
 * answered from the announce cache, either at once for a local client or through the announce
 * table. Otherwise the request is forwarded as a new search.
 */
#include <algorithm>

#include "core/stack.h"
#include "destination_state.h"
#include "rns/log.h"
#include "transport/packet_builders.h"
#include "transport/transport_core.h"

namespace RNS::transport {

namespace {

// Which interface modes a transport node searches unknown paths for (RNS/Interfaces/Interface.py).
bool discovers_paths_for(Interface::Mode mode) {
  // MODE_BOUNDARY is left out here; answer_path_request adds it to its search condition
  // separately.
  return mode == Interface::MODE_ACCESS_POINT || mode == Interface::MODE_GATEWAY ||
         mode == Interface::MODE_ROAMING || mode == Interface::MODE_INTERNAL;
}

}  // namespace

bool TransportCore::has_path(const Hash16& destination) const { return path_table_.contains(destination); }

// An unknown destination reports PATHFINDER_M (128) hops.
std::uint8_t TransportCore::hops_to(const Hash16& destination) const {
  auto found = path_table_.find(destination);
  return found == path_table_.end() ? PATHFINDER_M : found->second.hops;
}

std::optional<Hash16> TransportCore::next_hop(const Hash16& destination) const {
  if (auto found = path_table_.find(destination); found != path_table_.end()) return found->second.next_hop;
  // A local destination with no path entry names this stack's own identity hash as its next hop.
  if (destinations_.contains(destination)) return identity_hash_;
  return std::nullopt;
}

Interface* TransportCore::next_hop_interface(const Hash16& destination) const {
  if (auto found = path_table_.find(destination); found != path_table_.end()) return found->second.receiving_interface;
  // as the reference: a local destination is reached through the shared instance's listener,
  // when this stack is a shared instance
  if (destinations_.contains(destination)) {
    // Only the first LOCAL_SERVER interface counts; a stack without one gets nullptr.
    auto listener = std::find_if(interfaces_.begin(), interfaces_.end(), [](const auto& interface) {
      return interface->role == Interface::Role::LOCAL_SERVER;
    });
    return listener != interfaces_.end() ? listener->get() : nullptr;
  }
  return nullptr;
}

std::optional<std::size_t> TransportCore::next_hop_interface_hw_mtu(const Hash16& destination) const {
  const Interface* interface = next_hop_interface(destination);
  // The hardware MTU is reported only when the interface autoconfigures or fixes its MTU.
  if (interface == nullptr || !(interface->AUTOCONFIGURE_MTU || interface->FIXED_MTU)) return std::nullopt;
  return interface->HW_MTU;
}

// as RNS/Transport.py, Transport.first_hop_timeout
double TransportCore::first_hop_timeout(const Hash16& destination) const {
  const Interface* interface = next_hop_interface(destination);
  if (interface == nullptr || interface->bitrate == 0) return DEFAULT_PER_HOP_TIMEOUT;
  // One MTU's air time plus the per-hop allowance. For example, at 4000 bps the result is
  // MTU*8/4000 seconds plus 6.0 seconds.
  return static_cast<double>(Packet::MTU) * 8.0 / static_cast<double>(interface->bitrate) + DEFAULT_PER_HOP_TIMEOUT;
}

// The reference's first-hop rule (an MTU's air time at the interface's bitrate) for a request
// and the announce answering it, on the slowest interface requests go out on, and the grace a
// node takes before it answers from its cache.
double TransportCore::path_request_round_trip() const {
  // Interfaces that cannot send or report bitrate 0 are skipped. If none qualify, the result is
  // just PATH_REQUEST_GRACE (0.4 s).
  double slowest = 0;
  for (const auto& interface : interfaces_) {
    if (!interface->OUT || interface->bitrate == 0) continue;
    slowest = std::max(slowest, 2.0 * static_cast<double>(Packet::MTU) * 8.0 / static_cast<double>(interface->bitrate));
  }
  return slowest + PATH_REQUEST_GRACE;
}

double TransportCore::extra_link_proof_timeout(const Interface* interface) const {
  // A zero bitrate or a missing interface adds nothing.
  if (interface == nullptr || interface->bitrate == 0) return 0;
  return 8.0 / static_cast<double>(interface->bitrate) * static_cast<double>(Packet::MTU);
}

bool TransportCore::expire_path(const Hash16& destination) {
  auto found = path_table_.find(destination);
  if (found == path_table_.end()) return false;
  // The entry stays in the table, so has_path keeps answering true. The zero timestamp and the
  // zeroed cull time hand its removal to the periodic table cull.
  found->second.timestamp = 0;
  tables_last_culled_ = 0;
  return true;
}

bool TransportCore::is_control_destination(const Hash16& hash) const {
  return hash == path_request_hash() || hash == tunnel_synthesize_hash();
}

// as RNS/Transport.py, Transport.request_path
void TransportCore::request_path(const Hash16& destination, Interface* on_interface, std::optional<Bytes> tag) {
  // A stopped core sends nothing and records no request time.
  if (stopped_) return;
  // Callers that send one search on several interfaces pass a shared tag; otherwise each request
  // gets a random one.
  Bytes request_tag = tag ? std::move(*tag) : Identity::get_random_hash();
  Bytes data = to_bytes(destination);
  // Payload layout: destination (16 bytes), the transport identity hash (16 bytes) only on
  // transport nodes, then the tag. handle_path_request tells the two forms apart by length.
  if (settings_.transport_enabled) append(data, identity_hash_);
  append(data, request_tag);
  outbound(plain_data_packet(path_request_hash(), std::move(data)), on_interface);
  // This timestamp is what link_request_failed and the local-request gap compare against.
  path_requests_[destination] = now();
}

bool TransportCore::wait_for_path(const Hash16& destination, double timeout_seconds) {
  // The generation is read under the mutex before the path check. A path that appears between the
  // check and the wait bumps the generation, so the wait predicate is already true and no wake-up
  // is lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  std::unique_lock lock(path_waiters_mutex_);
  for (;;) {
    std::uint64_t generation = path_generation_;
    lock.unlock();
    bool known = stack_.loop.call([&] { return has_path(destination); });
    if (known || !stack_.running()) return known;
    lock.lock();
    // False means the deadline passed with no new generation; one last check decides the result.
    if (!path_waiters_.wait_until(lock, deadline, [&] { return path_generation_ != generation; })) {
      lock.unlock();
      return stack_.loop.call([&] { return has_path(destination); });
    }
  }
}

// The counter is bumped under the lock, and waiters are woken after the lock is released.
void TransportCore::notify_path_waiters() {
  {
    std::lock_guard lock(path_waiters_mutex_);
    ++path_generation_;
  }
  path_waiters_.notify_all();
}

// as RNS/Transport.py, Transport.path_request_handler
void TransportCore::handle_path_request(ByteView data, Interface& from) {
  constexpr std::size_t kHash = 16;
  // Anything shorter than a destination hash is dropped silently.
  if (data.size() < kHash) return;
  Hash16 destination = to_hash16(data.first(kHash));
  std::optional<Hash16> requestor;
  ByteView tag;
  // For example, 48 bytes parse as destination, requestor, and a 16-byte tag. 17 to 32 bytes parse
  // as destination plus tag. Exactly 16 bytes means no tag, and the request is ignored.
  if (data.size() > 2 * kHash) {
    requestor = to_hash16(data.subspan(kHash, kHash));
    tag = data.subspan(2 * kHash);
  } else if (data.size() > kHash) {
    tag = data.subspan(kHash);
  } else {
    log_lazy(LOG_PATHING, [&] { return "Ignoring tagless path request for " + prettyhexrep(destination); });
    return;
  }
  // Longer tags are cut to 16 bytes, so requests that differ only past byte 16 count as
  // duplicates.
  if (tag.size() > kHash) tag = tag.first(kHash);

  // The key joins the destination and the tag, so the same tag for another destination is a
  // different request.
  std::string unique(reinterpret_cast<const char*>(destination.data()), destination.size());
  unique.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  if (!discovery_pr_tag_set_.insert(unique).second) {
    log_lazy(LOG_EXTREME, [&] { return "Ignoring duplicate path request for " + prettyhexrep(destination); });
    return;
  }
  discovery_pr_tags_.push_back(Bytes(unique.begin(), unique.end()));
  // The vector keeps arrival order and the set gives lookups; the oldest key is dropped from both
  // to keep at most MAX_PR_TAGS.
  if (discovery_pr_tags_.size() > MAX_PR_TAGS) {
    auto& oldest = discovery_pr_tags_.front();
    discovery_pr_tag_set_.erase(std::string(oldest.begin(), oldest.end()));
    discovery_pr_tags_.erase(discovery_pr_tags_.begin());
  }
  answer_path_request(destination, is_local_client(&from), from, requestor, Bytes(tag.begin(), tag.end()));
}

// as RNS/Transport.py, Transport.path_request
void TransportCore::answer_path_request(const Hash16& destination, bool from_local_client, Interface& from,
                                        const std::optional<Hash16>& requestor, const Bytes& tag) {
  log_lazy(LOG_PATHING, [&] { return "Path request for " + prettyhexrep(destination) + " on " + from.to_string(); });
  // A search is allowed only on a transport node, and only for requests heard on access point,
  // gateway, roaming, internal or boundary interfaces.
  const bool should_search = settings_.transport_enabled &&
                             (discovers_paths_for(from.mode) || from.mode == Interface::MODE_BOUNDARY);

  auto path = path_table_.find(destination);
  // When the known path leads through a local client, the asking interface is remembered per
  // destination; a later asker replaces it.
  if (!local_client_interfaces_.empty() && path != path_table_.end() &&
      is_local_client(path->second.receiving_interface)) {
    pending_local_path_requests_[destination] = &from;
  }

  if (auto local = find_destination(destination)) {
    log_lazy(LOG_PATHING, [&] {
      return "Answering path request for " + prettyhexrep(destination) + " on " + from.to_string() +
             ", destination is local to this system";
    });
    // The destination's own announce goes out as a path response on the asking interface only.
    announce(*local, std::nullopt, true, &from);
    return;
  }

  if ((settings_.transport_enabled || from_local_client) && path != path_table_.end()) {
    PathEntry& entry = path->second;
    auto cached = announce_cache_.find(entry.announce_packet_hash);
    // Without the cached announce there is no answer and no search either.
    if (cached == announce_cache_.end()) return;
    // A roaming interface is not answered with a path that was learned on that same interface.
    if (from.mode == Interface::MODE_ROAMING && &from == entry.receiving_interface) return;
    if (requestor && *requestor == entry.next_hop) {
      log_lazy(LOG_PATHING, [&] {
        return "Not answering path request for " + prettyhexrep(destination) + ", since next hop is the requestor";
      });
      return;
    }
    auto packet = Packet::unpack(cached->second);
    if (!packet) return;
    packet->packet_hash = packet->get_hash();
    // The cached announce keeps the hop count it arrived with; the path entry's count replaces it.
    packet->hops = entry.hops;
    if (from_local_client) {
      // Each local program is answered at once and on its own: the announce table holds one
      // answer per destination, so of several programs asking together only the last would hear.
      outbound(announce_in_transport(*packet, identity_hash_, Packet::PATH_RESPONSE, packet->hops), &from);
      log_lazy(LOG_PATHING, [&] { return "Answered local path request for " + prettyhexrep(destination) + ", path is known"; });
      return;
    }
    const double current = now();
    // Timing example: a path through a local client is sent now. Any other path waits 0.4 s, or
    // 1.9 s when the request came from a roaming interface.
    double retransmit_at = current;
    if (!is_local_client(entry.receiving_interface)) {
      retransmit_at += PATH_REQUEST_GRACE;
      if (from.mode == Interface::MODE_ROAMING) retransmit_at += PATH_REQUEST_RG;
    }
    if (auto queued = announce_table_.find(destination); queued != announce_table_.end()) {
      // An announce already queued for this destination is set aside so the path response does not
      // overwrite it.
      held_announces_[destination] = queued->second;
    }
    AnnounceEntry answer;
    answer.timestamp = current;
    answer.retransmit_at = retransmit_at;
    // One retry, no rebroadcast, and only on the interface the request came from.
    answer.retries = PATHFINDER_R;
    answer.received_from = entry.next_hop;
    answer.hops = packet->hops;
    answer.packet = std::move(*packet);
    answer.block_rebroadcasts = true;
    answer.attached_interface = &from;
    announce_table_[destination] = std::move(answer);
    log_lazy(LOG_PATHING, [&] { return "Answering path request for " + prettyhexrep(destination) + ", path is known"; });
    return;
  }

  if (from_local_client) {
    // Programs that ask together need one search: its announce reaches every local program.
    // Forwarding each would send bursts that upstream nodes' ingress limits drop.
    // Nor more often than a slow hop can answer.
    const double gap = std::max(LOCAL_PATH_REQUEST_GAP, path_request_round_trip());
    // The gap is 1 s, or the round trip on the slowest interface if that is longer.
    if (auto last = path_requests_.find(destination); last != path_requests_.end() && now() - last->second < gap) {
      log_lazy(LOG_PATHING, [&] { return "Path request for " + prettyhexrep(destination) + " already on its way"; });
      return;
    }
    // One shared tag lets nodes that hear the search on several interfaces drop the extra copies
    // as duplicates.
    Bytes new_tag = Identity::get_random_hash();
    for (auto& interface : interfaces_) {
      if (interface.get() != &from) request_path(destination, interface.get(), new_tag);
    }
  } else if (should_search) {
    // A search already running for this destination absorbs the request.
    if (discovery_path_requests_.contains(destination)) return;
    // The search is recorded with its end, PATH_REQUEST_TIMEOUT (15 s) from now, and with the
    // asking interface.
    discovery_path_requests_[destination] = DiscoveryRequest{now() + PATH_REQUEST_TIMEOUT, &from};
    for (auto& interface : interfaces_) {
      // The original tag is passed on, so duplicate copies are still recognised further along;
      // offline interfaces and the asking interface are skipped.
      if (interface.get() != &from && interface->online) request_path(destination, interface.get(), tag);
    }
  } else if (!local_client_interfaces_.empty()) {
    // A node that does not search passes the request to each local client, with a fresh random tag
    // on each.
    for (Interface* local : local_client_interfaces_) request_path(destination, local);
  }
}

}  // namespace RNS::transport
