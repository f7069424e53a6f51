#include <algorithm>
#include <random>

#include "core/stack.h"
#include "destination_state.h"
#include "rns/announce.h"
#include "rns/log.h"
#include "transport/transport_core.h"

namespace RNS::transport {

namespace {

double random_fraction() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

void TransportCore::register_destination(const std::shared_ptr<DestinationState>& destination) {
  if (destination->direction != DestinationState::IN) return;
  auto& slot = destinations_[destination->hash];
  if (auto existing = slot.lock(); existing && existing != destination) {
    throw std::logic_error("Attempt to register an already registered destination " +
                           prettyhexrep(destination->hash));
  }
  slot = destination;
  // Behind a shared instance, a new destination is made known to it at once, without going out
  // to the network (as RNS/Transport.py, register_destination).
  if (is_connected_to_shared_instance() && destination->type == DestinationState::SINGLE) {
    auto timer = std::make_shared<asio::steady_timer>(stack_.loop.context());
    timer->expires_after(std::chrono::milliseconds(static_cast<int>(LOCAL_CLIENT_ANNOUNCE_DELAY * 1000)));
    timer->async_wait([this, timer, weak = std::weak_ptr(destination)](const std::error_code& error) {
      if (error || stopped_) return;
      if (auto target = weak.lock()) announce(*target, std::nullopt, true);
    });
  }
}

void TransportCore::forget_destination(const Hash16& hash) {
  auto found = destinations_.find(hash);
  if (found != destinations_.end() && found->second.expired()) destinations_.erase(found);
}

std::shared_ptr<DestinationState> TransportCore::find_destination(const Hash16& hash) const {
  auto found = destinations_.find(hash);
  return found == destinations_.end() ? nullptr : found->second.lock();
}

void TransportCore::announce(DestinationState& destination, const std::optional<Bytes>& app_data,
                             bool path_response, Interface* attached) {
  if (stopped_) return;
  const auto& data = app_data ? app_data : destination.default_app_data;
  Bytes announce_data = build_announce(*destination.identity, destination.hash, destination.name_hash,
                                       make_random_hash(), std::nullopt, data);
  Packet packet = Packet::announce(destination.hash, std::move(announce_data),
                                   path_response ? Packet::PATH_RESPONSE : Packet::NONE);
  outbound(packet, attached);
}

void TransportCore::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  announce_handlers_.push_back(std::move(handler));
}

void TransportCore::deregister_announce_handler(const std::shared_ptr<AnnounceHandler>& handler) {
  std::erase(announce_handlers_, handler);
}

// as RNS/Transport.py, Transport.inbound, announce handling
void TransportCore::handle_announce(Packet& packet, Interface& from) {
  auto parsed = validate_announce(packet);
  if (parsed.status == AnnounceStatus::BAD_SIGNATURE || parsed.status == AnnounceStatus::MALFORMED) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped invalid announce for " + prettyhexrep(packet.destination_hash); });
    return;
  }
  if (destinations_.contains(packet.destination_hash)) return;  // our own, echoed back
  if (parsed.status != AnnounceStatus::VALID) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped announce with mismatched destination hash " + prettyhexrep(packet.destination_hash); });
    return;
  }
  const AnnounceFields& fields = *parsed.fields;
  if (stack_.known_destinations.remember(packet.packet_hash, packet.destination_hash, fields.public_key,
                                         fields.app_data, now()) == KnownDestinations::Outcome::COLLISION) {
    log_lazy(LOG_WARNING, [&] {
      return "Received announce for " + prettyhexrep(packet.destination_hash) +
             " with a public key that differs from the known one, ignoring it";
    });
    return;
  }

  const double current = now();
  Hash16 received_from = packet.transport_id ? *packet.transport_id : packet.destination_hash;
  if (packet.transport_id && settings_.transport_enabled) {
    // Hearing a neighbour repeat an announce we queued means it travelled on.
    if (auto queued = announce_table_.find(packet.destination_hash); queued != announce_table_.end()) {
      AnnounceEntry& entry = queued->second;
      if (packet.hops - 1 == entry.hops) {
        ++entry.local_rebroadcasts;
        if (entry.retries > 0 && entry.local_rebroadcasts >= LOCAL_REBROADCASTS_MAX) announce_table_.erase(queued);
      } else if (packet.hops - 1 == entry.hops + 1 && entry.retries > 0 && current < entry.retransmit_at) {
        announce_table_.erase(queued);
      }
    }
  }

  if (packet.hops >= PATHFINDER_M + 1) return;
  RandomBlob blob;
  std::copy_n(fields.random_hash.begin(), blob.size(), blob.begin());
  const std::uint64_t emitted = timebase_from_random_blob(blob);

  bool should_add = false;
  std::vector<RandomBlob> random_blobs;
  if (auto known = path_table_.find(packet.destination_hash); known == path_table_.end()) {
    should_add = true;
  } else {
    PathEntry& path = known->second;
    random_blobs = path.random_blobs;
    if (packet.hops <= path.hops) {
      should_add = !path.has_blob(blob) && emitted > path.newest_emission();
    } else {
      std::uint64_t path_emitted = path.newest_emission();
      if (current >= path.expires) {
        should_add = !path.has_blob(blob);
      } else if (emitted > path_emitted) {
        should_add = !path.has_blob(blob);
      } else if (emitted == path_emitted) {
        should_add = path.state == PathState::UNRESPONSIVE;
      }
    }
  }
  if (!should_add) return;

  const bool from_local_client = is_local_client(&from);
  double expires = current + PATHFINDER_E;
  if (from.mode == Interface::MODE_ACCESS_POINT) expires = current + AP_PATH_TIME;
  if (from.mode == Interface::MODE_ROAMING) expires = current + ROAMING_PATH_TIME;
  if (std::find(random_blobs.begin(), random_blobs.end(), blob) == random_blobs.end()) {
    random_blobs.push_back(blob);
    if (random_blobs.size() > MAX_RANDOM_BLOBS) random_blobs.erase(random_blobs.begin());
  }

  auto queue_rebroadcast = [&](double retransmit_at, int retries) {
    AnnounceEntry entry;
    entry.timestamp = current;
    entry.retransmit_at = retransmit_at;
    entry.retries = retries;
    entry.received_from = received_from;
    entry.hops = packet.hops;
    entry.packet = packet;
    announce_table_[packet.destination_hash] = std::move(entry);
  };
  if ((settings_.transport_enabled || from_local_client) && packet.context != Packet::PATH_RESPONSE) {
    // A local program's announce goes out at once and only once.
    if (from_local_client) {
      queue_rebroadcast(current, PATHFINDER_R);
    } else {
      queue_rebroadcast(current + random_fraction() * PATHFINDER_RW, 0);
    }
  } else if (from_local_client && packet.context == Packet::PATH_RESPONSE) {
    if (auto waiting = pending_local_path_requests_.find(packet.destination_hash);
        waiting != pending_local_path_requests_.end()) {
      pending_local_path_requests_.erase(waiting);
      queue_rebroadcast(current, PATHFINDER_R);
    }
  }

  if (!local_client_interfaces_.empty()) rebroadcast_to_local_clients(packet, from);

  if (auto waiting = discovery_path_requests_.find(packet.destination_hash);
      waiting != discovery_path_requests_.end()) {
    log_lazy(LOG_PATHING, [&] {
      return "Got matching announce, answering waiting discovery path request for " +
             prettyhexrep(packet.destination_hash);
    });
    send_announce_copy(packet, Packet::PATH_RESPONSE, waiting->second.requesting_interface, packet.hops);
  }

  // Cached with the hop count it arrived with, to answer path requests later.
  announce_cache_[packet.packet_hash] = Bytes(packet.raw);
  if (auto old = path_table_.find(packet.destination_hash); old != path_table_.end()) {
    if (old->second.announce_packet_hash != packet.packet_hash) announce_cache_.erase(old->second.announce_packet_hash);
  }
  PathEntry entry;
  entry.timestamp = current;
  entry.next_hop = received_from;
  entry.hops = packet.hops;
  entry.expires = expires;
  entry.random_blobs = std::move(random_blobs);
  entry.receiving_interface = &from;
  entry.announce_packet_hash = packet.packet_hash;
  path_table_[packet.destination_hash] = std::move(entry);
  log_lazy(LOG_PATHING, [&] {
    return "Destination " + prettyhexrep(packet.destination_hash) + " is now " + std::to_string(packet.hops) +
           " hops away via " + prettyhexrep(received_from) + " on " + from.to_string();
  });
  notify_path_waiters();
  notify_announce_handlers(packet, Identity::from_public_key(fields.public_key), fields.app_data);
}

void TransportCore::rebroadcast_to_local_clients(const Packet& announce, Interface& from) {
  for (Interface* local : local_client_interfaces_) {
    if (local != &from) send_announce_copy(announce, Packet::NONE, local, announce.hops);
  }
}

// A received announce sent on under our transport id (HEADER_2), as the reference rebroadcasts.
void TransportCore::send_announce_copy(const Packet& announce, std::uint8_t context, Interface* attached,
                                       std::uint8_t hops) {
  Packet copy = Packet::announce_in_transport(announce, identity_.hash16(), context, hops);
  outbound(copy, attached);
}

void TransportCore::notify_announce_handlers(const Packet& announce, const Identity& identity,
                                             const std::optional<Bytes>& app_data) {
  for (const auto& handler : announce_handlers_) {
    if (announce.context == Packet::PATH_RESPONSE && !handler->receive_path_responses) continue;
    if (handler->aspect_filter) {
      auto expected = destination_hash_from_name(*handler->aspect_filter, identity);
      if (!expected || *expected != announce.destination_hash) continue;
    }
    stack_.callbacks->submit([handler, hash = to_bytes(announce.destination_hash), identity, app_data] {
      handler->callback(hash, identity, app_data);
    });
  }
}

// as RNS/Transport.py, Transport.jobs, announce retransmission
void TransportCore::process_announce_table() {
  const double current = now();
  std::vector<Packet> outgoing;
  std::vector<Interface*> attached;
  for (auto it = announce_table_.begin(); it != announce_table_.end();) {
    AnnounceEntry& entry = it->second;
    const Hash16 destination = it->first;
    bool completed = (entry.retries > 0 && entry.retries >= LOCAL_REBROADCASTS_MAX) ||
                     entry.retries > PATHFINDER_R;
    if (!completed && current > entry.retransmit_at) {
      entry.retransmit_at = current + PATHFINDER_G + PATHFINDER_RW;
      entry.retries += 1;
      if (!stack_.known_destinations.knows(destination)) {
        completed = true;
      } else {
        std::uint8_t context = entry.block_rebroadcasts ? Packet::PATH_RESPONSE : Packet::NONE;
        outgoing.push_back(Packet::announce_in_transport(entry.packet, identity_.hash16(), context, entry.hops));
        attached.push_back(entry.attached_interface);
        if (auto held = held_announces_.find(destination); held != held_announces_.end()) {
          entry = std::move(held->second);
          held_announces_.erase(held);
        }
      }
    }
    it = completed ? announce_table_.erase(it) : std::next(it);
  }
  std::vector<std::size_t> order(outgoing.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return outgoing[a].hops < outgoing[b].hops; });
  for (auto index : order) outbound(outgoing[index], attached[index]);
}

}  // namespace RNS::transport
