/*
 * Connects the tunnel table to the transport. When an interface that wants a tunnel connects, a
 * signed synthesis is sent on it; a verified synthesis that arrives opens a tunnel or rebinds a
 * known one, and a known one's stored paths are copied back into the path table. Paths learned
 * over a tunnel's interface are copied into that tunnel, and culling checks them against the
 * active path table. The tunnel table, and the cached announces its paths name, are saved to and
 * loaded from the storage directory, with times shifted between the now() clock and wall-clock
 * time.
 */
#include <filesystem>
#include <unordered_set>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "rns/log.h"
#include "rns/msgpack.h"
#include "storage/announce_cache_file.h"
#include "storage/stored_file.h"
#include "storage/tunnels_file.h"
#include "transport/packet_builders.h"
#include "transport/transport_core.h"
#include "transport/tunnel_synthesis.h"

namespace RNS::transport {

namespace {

namespace fs = std::filesystem;

// Saving and loading both build their announce file paths from this directory, so the two stay in
// step.
fs::path cache_directory(const core::Stack& stack) { return fs::path(stack.storagepath) / "cache"; }

}  // namespace

void TransportCore::interface_connected(Interface& interface) {
  // Once stopped, connect events are ignored entirely, including the callback.
  if (stopped_) return;
  if (interface.wants_tunnel()) synthesize_tunnel(interface);
  if (on_interface_connected_) on_interface_connected_(interface);
}

// as RNS/Transport.py, Transport.synthesize_tunnel
void TransportCore::synthesize_tunnel(Interface& interface) {
  // The interface hash comes from the display name, so the same name after a reconnect gives the
  // far end the same tunnel id.
  Bytes data = build_tunnel_synthesis(identity_, interface_hash(interface.to_string()));
  outbound(plain_data_packet(tunnel_synthesize_hash(), std::move(data)), &interface);
  log_lazy(LOG_DEBUG, [&] { return "Synthesized tunnel on " + interface.to_string(); });
}

// as RNS/Transport.py, Transport.tunnel_synthesize_handler and handle_tunnel
void TransportCore::handle_tunnel_synthesis(ByteView data, Interface& from) {
  auto tunnel_id = verify_tunnel_synthesis(data);
  if (!tunnel_id) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped an invalid tunnel synthesis on " + from.to_string(); });
    return;
  }
  const double current = now();
  bool reappeared = false;
  // open first detaches any tunnel the interface carried and then binds this one. reappeared is
  // true only when the id was already known. A new tunnel has no paths to restore, hence the early
  // return.
  Tunnel& tunnel = *tunnels_.open(*tunnel_id, from, current, reappeared);
  if (!reappeared) {
    log_lazy(LOG_PATHING, [&] { return "Tunnel endpoint " + prettyhexrep(*tunnel_id) + " established."; });
    return;
  }
  log_lazy(LOG_PATHING, [&] { return "Tunnel endpoint " + prettyhexrep(*tunnel_id) + " reappeared. Restoring paths..."; });
  // Each stored path either replaces the active entry and stays stored, so a later reappearance
  // can restore it again, or is dropped from the tunnel for good.
  std::erase_if(tunnel.paths, [&](const auto& item) {
    // Named references, not a structured binding: clang before 16 cannot capture bindings.
    const auto& destination = item.first;
    const auto& path = item.second;
    auto active = path_table_.find(destination);
    // With no active path, nullptr is passed, and only the stored path's expiry decides.
    if (!tunnel_path_restores(path, active == path_table_.end() ? nullptr : &active->second, current)) {
      log_lazy(LOG_PATHING, [&] {
        return "Removing path to " + prettyhexrep(destination) + " from tunnel " + prettyhexrep(*tunnel_id);
      });
      return true;
    }
    // The restored entry is stamped with the current time and bound to the interface this
    // synthesis arrived on, not the one the path was first learned through.
    PathEntry entry;
    entry.timestamp = current;
    entry.next_hop = path.next_hop;
    entry.hops = path.hops;
    entry.expires = path.expires;
    entry.random_blobs = path.random_blobs;
    entry.receiving_interface = &from;
    entry.announce_packet_hash = path.announce_packet_hash;
    path_table_[destination] = std::move(entry);
    log_lazy(LOG_PATHING, [&] {
      return "Restored path to " + prettyhexrep(destination) + " is now " + std::to_string(path.hops) +
             " hops away via " + prettyhexrep(path.next_hop) + " on " + from.to_string();
    });
    return false;
  });
  // Runs once after the whole pass, even when every stored path was dropped.
  notify_path_waiters();
}

void TransportCore::record_tunnel_path(const Interface& interface, const Hash16& destination, const PathEntry& entry) {
  TunnelPath path;
  path.timestamp = entry.timestamp;
  path.next_hop = entry.next_hop;
  path.hops = entry.hops;
  path.expires = entry.expires;
  path.random_blobs = entry.random_blobs;
  path.announce_packet_hash = entry.announce_packet_hash;
  // record does nothing when the interface carries no tunnel, so this can be called for any
  // learned path. When there is a tunnel, it also pushes that tunnel's expiry to now plus
  // TUNNEL_TIMEOUT.
  tunnels_.record(interface, destination, std::move(path), now());
}

void TransportCore::cull_tunnels(double current) {
  // A destination with no active path yields nullopt, so only the TUNNEL_PATH_TIMEOUT rule can
  // drop its tunnel paths.
  tunnels_.cull(current, [&](const Hash16& destination) -> std::optional<std::uint64_t> {
    auto active = path_table_.find(destination);
    if (active == path_table_.end()) return std::nullopt;
    return active->second.newest_emission();
  });
}

// Cached announces stay while a path or a tunnel path names them.
void TransportCore::release_unused_announces() {
  // Gathers every announce hash named by the path table or by any tunnel path; cache entries
  // outside that set are erased.
  std::unordered_set<Hash32, HashKey> used;
  for (const auto& [destination, entry] : path_table_) used.insert(entry.announce_packet_hash);
  for (const auto& [id, tunnel] : tunnels_.tunnels()) {
    for (const auto& [destination, path] : tunnel.paths) used.insert(path.announce_packet_hash);
  }
  std::erase_if(announce_cache_, [&](const auto& item) { return !used.contains(item.first); });
}

// as RNS/Transport.py, Transport.save_tunnel_table, with the announces its paths name
void TransportCore::save_tunnels() {
  const fs::path storage(stack_.storagepath);
  // The offset turns now()-based times into wall-clock times for storage, and load_tunnels
  // subtracts it again. For example, with now() at 100 and the wall clock at 1000100, the offset
  // is 1000000, so an expiry of 200 is stored as 1000200.
  const double clock_offset = core::wall_clock_now() - now();
  std::vector<storage::StoredTunnel> stored;
  std::unordered_set<Hash32, HashKey> announces;
  for (const auto& [id, tunnel] : tunnels_.tunnels()) {
    storage::StoredTunnel copy{tunnel, std::nullopt};
    // An interface pointer means nothing after a restart, so the interface's name hash is stored
    // instead, when one is bound.
    copy.tunnel.interface = nullptr;
    if (tunnel.interface != nullptr) copy.interface_hash = interface_hash(tunnel.interface->to_string());
    copy.tunnel.expires += clock_offset;
    for (auto& [destination, path] : copy.tunnel.paths) {
      path.timestamp += clock_offset;
      path.expires += clock_offset;
      announces.insert(path.announce_packet_hash);
    }
    stored.push_back(std::move(copy));
  }
  try {
    const fs::path announce_directory = cache_directory(stack_) / "announces";
    fs::create_directories(announce_directory);
    for (const auto& packet_hash : announces) {
      auto cached = announce_cache_.find(packet_hash);
      const fs::path file = storage::cached_announce_path(cache_directory(stack_), packet_hash);
      // Each announce file is written once: announces already on disk, or no longer in the cache,
      // are skipped.
      if (cached == announce_cache_.end() || fs::exists(file)) continue;
      storage::write_stored_file(file, storage::encode_cached_announce({cached->second, std::nullopt}));
    }
    // The table is written after the announce files its paths refer to.
    storage::write_stored_file(storage::tunnels_path(storage), storage::encode_tunnels(stored));
    log_lazy(LOG_DEBUG, [&] { return "Saved " + std::to_string(stored.size()) + " tunnel table entries"; });
  } catch (const std::exception& error) {
    // Failures derived from std::exception are logged here rather than propagated to the caller.
    log(std::string("Could not save tunnel table to storage: ") + error.what(), LOG_ERROR);
  }
}

// as RNS/Transport.py, Transport.start, loading the tunnel table; a tunnel's expiry is held to
// TUNNEL_TIMEOUT from now, since the reference stores a path's expiry (a week) in its place and
// would drop every stored tunnel as expiring too late on its first cull
void TransportCore::load_tunnels() {
  const fs::path file = storage::tunnels_path(stack_.storagepath);
  storage::DecodedTunnels decoded;
  try {
    auto content = storage::read_stored_file(file);
    // No stored file means there is nothing to load.
    if (!content) return;
    decoded = storage::decode_tunnels(*content);
  } catch (const MsgpackError& error) {
    // A malformed file is set aside; other read failures only log and leave the file in place.
    storage::set_aside_and_report(file, "tunnel table", error.what());
    return;
  } catch (const std::exception& error) {
    log(std::string("Could not load tunnel table from storage: ") + error.what(), LOG_ERROR);
    return;
  }
  const double current = now();
  const double clock_offset = core::wall_clock_now() - current;
  std::size_t loaded = 0;
  for (auto& stored : decoded.tunnels) {
    Tunnel& tunnel = stored.tunnel;
    // For example, TUNNEL_TIMEOUT is 28800, so a stored expiry a week ahead is clamped to current
    // + 28800. That keeps it under the cull's upper bound of now + 57600.
    tunnel.expires = std::min(tunnel.expires - clock_offset, current + TunnelTable::TUNNEL_TIMEOUT);
    for (auto& [destination, path] : tunnel.paths) {
      path.timestamp -= clock_offset;
      path.expires -= clock_offset;
    }
    // A path whose announce cannot be read back is dropped, and a tunnel left with no paths is not
    // restored.
    std::erase_if(tunnel.paths, [&](const auto& item) { return !load_cached_announce(item.second.announce_packet_hash); });
    if (tunnel.paths.empty()) continue;
    tunnels_.restore(std::move(tunnel));
    ++loaded;
  }
  if (decoded.skipped > 0) {
    log("Skipped " + std::to_string(decoded.skipped) + " malformed entries of " + file.string(), LOG_WARNING);
  }
  log_lazy(LOG_VERBOSE, [&] { return "Loaded " + std::to_string(loaded) + " tunnel table entries from storage"; });
}

// Reads a stored announce into the cache; false when it is missing or is not the announce its
// name says.
bool TransportCore::load_cached_announce(const Hash32& packet_hash) {
  // An announce already in the cache needs no read.
  if (announce_cache_.contains(packet_hash)) return true;
  try {
    auto content = storage::read_stored_file(storage::cached_announce_path(cache_directory(stack_), packet_hash));
    if (!content) return false;
    auto cached = storage::decode_cached_announce(*content);
    if (!cached) return false;
    auto packet = Packet::unpack(cached->raw);
    // The bytes must unpack to an announce whose hash equals the requested one, so a corrupt or
    // misplaced file is rejected.
    if (!packet || packet->packet_type != Packet::ANNOUNCE || !equal(packet->get_hash(), packet_hash)) return false;
    announce_cache_[packet_hash] = std::move(cached->raw);
    return true;
  } catch (const std::exception& error) {
    log_lazy(LOG_DEBUG, [&] { return std::string("Could not read a cached announce: ") + error.what(); });
    return false;
  }
}

}  // namespace RNS::transport
