/*
 * Sends and receives announces, and learns paths from them. register_destination keeps weak
 * pointers to inbound destinations, so registering one does not keep it alive. announce builds a
 * signed announce for a local destination, with an optional ratchet key, and hands it to outbound.
 * handle_announce checks a received announce, records its key, ratchet and random blob, and
 * decides whether it replaces the stored path. It may then queue a rebroadcast in announce_table_,
 * copy the announce to local programs, store the path and hand the announce to the registered
 * handlers. process_announce_table runs from the periodic jobs and retransmits queued entries
 * until their retry limits are reached.
 */
#include <algorithm>
#include <numeric>
#include <random>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "destination_ratchets.h"
#include "destination_state.h"
#include "rns/announce.h"
#include "rns/destination_names.h"
#include "rns/error.h"
#include "rns/log.h"
#include "transport/packet_builders.h"
#include "transport/transport_core.h"

namespace RNS::transport {

namespace {

// The destination hash an announce handler's "app.aspect..." filter expects for an identity.
Bytes filtered_destination_hash(const std::string& full_name, const Identity& identity) {
  // Splits on every dot: "app.a.b" gives {"app", "a", "b"}. A name without a dot gives one part,
  // because substr with npos takes the rest of the string, so front() always has a part to return.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = full_name.find('.', start);
    parts.push_back(full_name.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string app = parts.front();
  parts.erase(parts.begin());
  // The first part is the app name and the rest are aspects, combined with the identity hash the
  // same way a destination's own hash is formed, so it can be compared with an announced
  // destination hash.
  return destination_hash(name_hash(app, parts), ByteView(identity.hash()));
}

// Gives a value in [0, 1). Each thread has its own generator, seeded once, so threads never share
// generator state.
double random_fraction() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

// Only IN destinations are tracked; others return without effect. Registering the same object
// twice is allowed, and a slot whose previous owner has expired is reused. A different live object
// with the same hash throws.
void TransportCore::register_destination(const std::shared_ptr<DestinationState>& destination) {
  if (destination->direction != DestinationState::IN) return;
  auto& slot = destinations_[destination->hash];
  if (auto existing = slot.lock(); existing && existing != destination) {
    throw StateError("Attempt to register an already registered destination " +
                           prettyhexrep(destination->hash));
  }
  slot = destination;
  // Behind a shared instance a new destination is made known to the instance at once, without
  // going out to the network (as RNS/Transport.py, Transport.register_destination).
  if (is_connected_to_shared_instance() && destination->type == DestinationState::SINGLE) {
    // The timer is held by a shared_ptr that its own handler captures, so it lives until it fires.
    // The delay in seconds is cut to whole milliseconds.
    auto timer = std::make_shared<asio::steady_timer>(stack_.loop.context());
    timer->expires_after(std::chrono::milliseconds(static_cast<int>(LOCAL_CLIENT_ANNOUNCE_DELAY * 1000)));
    timer->async_wait([this, timer, weak = std::weak_ptr(destination)](const std::error_code& error) {
      if (error || stopped_) return;
      // The weak pointer lets a destination destroyed during the delay be skipped instead of
      // announced.
      if (auto target = weak.lock()) announce(*target, std::nullopt, true);
    });
  }
}

// Erases only expired slots, so a destination that is still alive stays registered.
void TransportCore::forget_destination(const Hash16& hash) {
  auto found = destinations_.find(hash);
  if (found != destinations_.end() && found->second.expired()) destinations_.erase(found);
}

std::shared_ptr<DestinationState> TransportCore::find_destination(const Hash16& hash) const {
  auto found = destinations_.find(hash);
  return found == destinations_.end() ? nullptr : found->second.lock();
}

// as RNS/Destination.py, Destination.announce
void TransportCore::announce(DestinationState& destination, const std::optional<Bytes>& app_data,
                             bool path_response, Interface* attached) {
  if (stopped_) return;
  // Explicit app_data wins over the destination's default; if both are empty, the announce carries
  // no app data.
  const auto& data = app_data ? app_data : destination.default_app_data;
  std::optional<ByteView> data_view;
  if (data) data_view = ByteView(*data);
  std::optional<Bytes> ratchet;
  // A fresh ratchet key is remembered in the shared ratchet store before sending. The last flag is
  // set only when this node is not behind a shared instance.
  if (destination.ratchets) {
    const double wall_now = core::wall_clock_now();
    ratchet = destination.ratchets->announce_key(*destination.identity, wall_now);
    if (ratchet) stack_.ratchets->remember(destination.hash, *ratchet, wall_now, !is_connected_to_shared_instance());
  }
  std::optional<ByteView> ratchet_view;
  if (ratchet) ratchet_view = ByteView(*ratchet);
  // Each announce gets a new random hash, whose blob part receivers use to tell emissions apart
  // and to order them in time.
  Packet packet = Announce::build_packet(*destination.identity, destination.hash_bytes, destination.name_hash,
                                         Announce::make_random_hash(), ratchet_view, data_view, path_response);
  // A null attached interface means broadcast on every interface the mode rules in
  // announce_allowed_on allow.
  outbound(finalize(std::move(packet)), attached);
}

void TransportCore::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  announce_handlers_.push_back(std::move(handler));
}

void TransportCore::deregister_announce_handler(const std::shared_ptr<AnnounceHandler>& handler) {
  std::erase(announce_handlers_, handler);
}

// as RNS/Transport.py, Transport.inbound, announce handling
void TransportCore::handle_announce(Packet& packet, Interface& from) {
  const Hash16 destination = to_hash16(packet.destination_hash);
  Announce::Result result = Announce::validate(packet);
  // Malformed or badly signed announces are dropped even when the hash is one of ours.
  if (result.validity == Announce::Validity::Malformed || result.validity == Announce::Validity::BadSignature) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped invalid announce for " + prettyhexrep(destination); });
    return;
  }
  // The check uses map keys, so a hash whose destination expired but was never forgotten is still
  // treated as ours.
  if (destinations_.contains(destination)) return;  // our own, echoed back
  if (!result.valid()) {
    log_lazy(LOG_DEBUG, [&] {
      return "Dropped announce for " + prettyhexrep(destination) + ", its destination hash does not match its key";
    });
    return;
  }
  const Announce::Fields& fields = *result.fields;
  const Hash32 packet_hash = to_hash32(packet.packet_hash);
  // A COLLISION result means a different public key is already known for this hash. The key,
  // ratchet and app data are recorded even for announces later rejected on hop count or path
  // rules.
  if (stack_.known_destinations.remember(packet_hash, destination, fields.public_key, fields.app_data,
                                        core::wall_clock_now()) ==
      KnownDestinations::Outcome::COLLISION) {
    log_lazy(LOG_WARNING, [&] {
      return "Received announce for " + prettyhexrep(destination) +
             " with a public key that differs from the known one, ignoring it";
    });
    return;
  }
  if (fields.ratchet) {
    stack_.ratchets->remember(destination, *fields.ratchet, core::wall_clock_now(), !is_connected_to_shared_instance());
  }

  const double current = now();
  // Without a transport id the announcer is a direct neighbour, so the destination itself is the
  // next hop.
  const Hash16 received_from = packet.transport_id ? to_hash16(*packet.transport_id) : destination;
  if (packet.transport_id && settings_.transport_enabled) {
    // Hearing a neighbour repeat an announce we queued means it travelled on.
    if (auto queued = announce_table_.find(destination); queued != announce_table_.end()) {
      AnnounceEntry& entry = queued->second;
      // Arrival hops are already incremented, so hops - 1 == entry.hops means a neighbour repeated
      // it at the distance we queued. The arithmetic is in int, so zero hops gives -1 and cannot
      // match. Once we have sent it (retries > 0) and LOCAL_REBROADCASTS_MAX repeats are heard,
      // our retransmission is dropped.
      if (packet.hops - 1 == entry.hops) {
        ++entry.local_rebroadcasts;
        if (entry.retries > 0 && entry.local_rebroadcasts >= LOCAL_REBROADCASTS_MAX) announce_table_.erase(queued);
      } else if (packet.hops - 1 == entry.hops + 1 && entry.retries > 0 && current < entry.retransmit_at) {
        announce_table_.erase(queued);
      }
    }
  }

  // Announces past the hop limit create no path, no rebroadcast and no handler call.
  if (packet.hops >= PATHFINDER_M + 1) return;
  RandomBlob blob;
  std::copy_n(fields.random_hash.begin(), blob.size(), blob.begin());
  const std::uint64_t emitted = timebase_from_random_blob(blob);

  bool should_add = false;
  std::vector<RandomBlob> random_blobs;
  // The path is replaced as follows. With no path, always. With no more hops than stored, only for
  // an unseen blob with a newer emission. With more hops, for an unseen blob if the path expired
  // or the emission is newer. With the same emission, only if the path is UNRESPONSIVE. For
  // example, a stored 2-hop path is not replaced by a 3-hop copy of the same emission while it
  // still responds.
  if (auto known = path_table_.find(destination); known == path_table_.end()) {
    should_add = true;
  } else {
    const PathEntry& path = known->second;
    random_blobs = path.random_blobs;
    const std::uint64_t path_emitted = path.newest_emission();
    if (packet.hops <= path.hops) {
      should_add = !path.has_blob(blob) && emitted > path_emitted;
    } else if (current >= path.expires || emitted > path_emitted) {
      should_add = !path.has_blob(blob);
    } else if (emitted == path_emitted) {
      should_add = path.state == PathState::UNRESPONSIVE;
    }
  }
  if (!should_add) return;

  const bool from_local_client = is_local_client(&from);
  double expires = current + PATHFINDER_E;
  if (from.mode == Interface::MODE_ACCESS_POINT) expires = current + AP_PATH_TIME;
  if (from.mode == Interface::MODE_ROAMING) expires = current + ROAMING_PATH_TIME;
  // Keeps at most MAX_RANDOM_BLOBS blobs, dropping the oldest from the front.
  if (std::find(random_blobs.begin(), random_blobs.end(), blob) == random_blobs.end()) {
    random_blobs.push_back(blob);
    if (random_blobs.size() > MAX_RANDOM_BLOBS) random_blobs.erase(random_blobs.begin());
  }

  // Overwrites any queued entry for the destination with a copy of this packet.
  auto queue_rebroadcast = [&](double retransmit_at, int retries) {
    AnnounceEntry entry;
    entry.timestamp = current;
    entry.retransmit_at = retransmit_at;
    entry.retries = retries;
    entry.received_from = received_from;
    entry.hops = packet.hops;
    entry.packet = packet;
    announce_table_[destination] = std::move(entry);
  };
  // Path responses are not queued, except a local program's answer to a path request this node
  // forwarded for it. Starting retries at PATHFINDER_R lets process_announce_table send the entry
  // once and then drop it. Other announces wait a random share of PATHFINDER_RW.
  if ((settings_.transport_enabled || from_local_client) && packet.context != Packet::PATH_RESPONSE) {
    // A local program's announce goes out at once and only once.
    if (from_local_client) {
      queue_rebroadcast(current, PATHFINDER_R);
    } else {
      queue_rebroadcast(current + random_fraction() * PATHFINDER_RW, 0);
    }
  } else if (from_local_client && packet.context == Packet::PATH_RESPONSE) {
    if (auto waiting = pending_local_path_requests_.find(destination); waiting != pending_local_path_requests_.end()) {
      pending_local_path_requests_.erase(waiting);
      queue_rebroadcast(current, PATHFINDER_R);
    }
  }

  // Each local program except the sender gets a copy carrying our identity hash as transport id,
  // with its hop count kept.
  for (Interface* local : local_client_interfaces_) {
    if (local != &from) outbound(announce_in_transport(packet, identity_hash_, Packet::NONE, packet.hops), local);
  }
  // The waiting discovery request is answered but not erased here; cull_tables removes it on
  // timeout.
  if (auto waiting = discovery_path_requests_.find(destination); waiting != discovery_path_requests_.end()) {
    log_lazy(LOG_PATHING, [&] {
      return "Got matching announce, answering waiting discovery path request for " + prettyhexrep(destination);
    });
    outbound(announce_in_transport(packet, identity_hash_, Packet::PATH_RESPONSE, packet.hops),
             waiting->second.requesting_interface);
  }

  // Kept with the hop count it arrived with, to answer path requests later.
  announce_cache_[packet_hash] = packet.raw;
  PathEntry entry;
  entry.timestamp = current;
  entry.next_hop = received_from;
  entry.hops = packet.hops;
  entry.expires = expires;
  entry.random_blobs = std::move(random_blobs);
  entry.receiving_interface = &from;
  entry.announce_packet_hash = packet_hash;
  const PathEntry& stored = path_table_[destination] = std::move(entry);
  log_lazy(LOG_PATHING, [&] {
    return "Destination " + prettyhexrep(destination) + " is now " + std::to_string(packet.hops) + " hops away via " +
           prettyhexrep(received_from) + " on " + from.to_string();
  });
  // The path is stored before waiters and handlers are woken, so their code can already find it.
  record_tunnel_path(from, destination, stored);
  notify_path_waiters();
  notify_announce_handlers(packet, Identity::from_public_key(fields.public_key), fields.app_data);
}

void TransportCore::notify_announce_handlers(const Packet& announce, const Identity& identity,
                                             const std::optional<Bytes>& app_data) {
  // Path responses reach only handlers that opted in. With an aspect filter, a handler sees only
  // announces whose hash matches the filter name combined with the announced identity.
  for (const auto& handler : announce_handlers_) {
    if (announce.context == Packet::PATH_RESPONSE && !handler->receive_path_responses) continue;
    if (handler->aspect_filter) {
      if (!equal(filtered_destination_hash(*handler->aspect_filter, identity), announce.destination_hash)) continue;
    }
    // The handler, hash, identity and app data are captured by value, so the callback runs later
    // on the callback executor even if the handler was deregistered in between.
    stack_.callbacks->submit([handler, hash = announce.destination_hash, identity, app_data] {
      handler->callback(hash, identity, app_data);
    });
  }
}

// as RNS/Transport.py, Transport.jobs, announce retransmission
void TransportCore::process_announce_table() {
  const double current = now();
  struct Outgoing {
    Packet packet;
    Interface* attached;
  };
  std::vector<Outgoing> outgoing;
  for (auto it = announce_table_.begin(); it != announce_table_.end();) {
    AnnounceEntry& entry = it->second;
    const Hash16 destination = it->first;
    // An entry is finished once it has been sent and retries reach LOCAL_REBROADCASTS_MAX, or once
    // retries exceed PATHFINDER_R.
    bool completed = (entry.retries > 0 && entry.retries >= LOCAL_REBROADCASTS_MAX) || entry.retries > PATHFINDER_R;
    if (!completed && current > entry.retransmit_at) {
      // After each send the next retry waits a fixed PATHFINDER_G + PATHFINDER_RW.
      entry.retransmit_at = current + PATHFINDER_G + PATHFINDER_RW;
      entry.retries += 1;
      // An entry whose destination is no longer known is dropped without sending.
      if (!stack_.known_destinations.knows(destination)) {
        completed = true;
      } else {
        // Sending as PATH_RESPONSE means receivers running this code do not queue it for
        // rebroadcast, since handle_announce skips that context.
        std::uint8_t context = entry.block_rebroadcasts ? Packet::PATH_RESPONSE : Packet::NONE;
        outgoing.push_back({announce_in_transport(entry.packet, identity_hash_, context, entry.hops),
                            entry.attached_interface});
        // A held announce takes the entry's place once the queued one has gone out.
        if (auto held = held_announces_.find(destination); held != held_announces_.end()) {
          entry = std::move(held->second);
          held_announces_.erase(held);
        }
      }
    }
    it = completed ? announce_table_.erase(it) : std::next(it);
  }
  // Sends the nearest destinations first. The stable sort keeps table order among entries with
  // equal hop counts.
  std::stable_sort(outgoing.begin(), outgoing.end(),
                   [](const Outgoing& a, const Outgoing& b) { return a.packet.hops < b.packet.hops; });
  for (auto& item : outgoing) outbound(item.packet, item.attached);
}

}  // namespace RNS::transport
