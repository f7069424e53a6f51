/*
 * Keeps tunnels keyed by id, plus a reverse map from interface pointer to tunnel id. open,
 * interface_gone, cull and clear keep the two maps in step, while restore adds tunnels bound to no
 * interface. Paths are ranked by the newest emission time held in their random blobs.
 */
#include "transport/tunnel_table.h"

#include <algorithm>

namespace RNS::transport {

namespace {

// Gives 0 for an empty list, so a path with no blobs only restores over an active path whose
// newest emission is also 0.
std::uint64_t newest_emission(const std::vector<RandomBlob>& blobs) {
  std::uint64_t newest = 0;
  for (const auto& blob : blobs) newest = std::max(newest, timebase_from_random_blob(blob));
  return newest;
}

}  // namespace

Tunnel* TunnelTable::open(const Hash32& tunnel_id, Interface& interface, double now, bool& reappeared) {
  // An interface carries one tunnel; a new one replaces what it carried.
  interface_gone(interface);
  auto [found, added] = tunnels_.try_emplace(tunnel_id);
  Tunnel& tunnel = found->second;
  reappeared = !added;
  if (added) tunnel.id = tunnel_id;
  // A known tunnel may still be mapped from another interface; that reverse entry is removed so
  // the old interface no longer names it.
  if (tunnel.interface != nullptr) by_interface_.erase(tunnel.interface);
  tunnel.interface = &interface;
  tunnel.expires = now + TUNNEL_TIMEOUT;
  by_interface_[&interface] = tunnel_id;
  return &tunnel;
}

Tunnel* TunnelTable::tunnel_on(const Interface* interface) {
  auto id = by_interface_.find(interface);
  if (id == by_interface_.end()) return nullptr;
  auto tunnel = tunnels_.find(id->second);
  return tunnel == tunnels_.end() ? nullptr : &tunnel->second;
}

void TunnelTable::record(const Interface& interface, const Hash16& destination, TunnelPath path, double now) {
  Tunnel* tunnel = tunnel_on(&interface);
  if (tunnel == nullptr) return;
  tunnel->paths[destination] = std::move(path);
  tunnel->expires = now + TUNNEL_TIMEOUT;
}

void TunnelTable::interface_gone(const Interface& interface) {
  auto id = by_interface_.find(&interface);
  if (id == by_interface_.end()) return;
  if (auto tunnel = tunnels_.find(id->second); tunnel != tunnels_.end()) tunnel->second.interface = nullptr;
  by_interface_.erase(id);
}

// as RNS/Transport.py, Transport.jobs, culling the tunnel table
void TunnelTable::cull(double now,
                       const std::function<std::optional<std::uint64_t>(const Hash16&)>& newest_active_emission) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    Tunnel& tunnel = it->second;
    // For example, with TUNNEL_TIMEOUT at 28800 and now at 1000, a tunnel is kept only while its
    // expiry lies in [1000, 58600].
    if (tunnel.expires > now + 2 * TUNNEL_TIMEOUT || now > tunnel.expires) {
      if (tunnel.interface != nullptr) by_interface_.erase(tunnel.interface);
      it = tunnels_.erase(it);
      continue;
    }
    std::erase_if(tunnel.paths, [&](const auto& item) {
      const TunnelPath& path = item.second;
      // A path is dropped once it is older than TUNNEL_PATH_TIMEOUT, or when the active path for
      // its destination was emitted later.
      if (now > path.timestamp + TUNNEL_PATH_TIMEOUT) return true;
      auto active = newest_active_emission(item.first);
      return active && *active > newest_emission(path.random_blobs);
    });
    ++it;
  }
}

void TunnelTable::restore(Tunnel tunnel) {
  tunnel.interface = nullptr;
  // try_emplace leaves an already known tunnel untouched.
  tunnels_.try_emplace(tunnel.id, std::move(tunnel));
}

void TunnelTable::clear() {
  tunnels_.clear();
  by_interface_.clear();
}

bool tunnel_path_restores(const TunnelPath& tunnel_path, const PathEntry* active, double now) {
  if (active == nullptr) return now < tunnel_path.expires;
  // A tunnel path with more hops loses to an unexpired active path. Otherwise the equal or newer
  // emission wins; for example, blobs at 500 against an active 400 restore.
  if (tunnel_path.hops > active->hops && now <= active->expires) return false;
  return newest_emission(tunnel_path.random_blobs) >= active->newest_emission();
}

}  // namespace RNS::transport
