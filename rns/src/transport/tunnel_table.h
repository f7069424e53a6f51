#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "transport/tables.h"

namespace RNS {
class Interface;
}

namespace RNS::transport {

// A path learned through a tunnel's interface, kept so it can be given back when the tunnel
// reappears (the reference's tunnel path entries).
struct TunnelPath {
  double timestamp = 0;  // when its announce came
  Hash16 next_hop{};
  std::uint8_t hops = 0;
  double expires = 0;
  std::vector<RandomBlob> random_blobs;
  Hash32 announce_packet_hash{};
};

struct Tunnel {
  Hash32 id{};
  Interface* interface = nullptr;  // absent while its endpoint is away
  HashMap16<TunnelPath> paths;
  double expires = 0;
};

// The tunnels of one transport (as RNS/Transport.py keeps them in Transport.tunnels): which
// interface each tunnel runs over now, and the paths learned through it. Sans-I/O: callers give
// the time, and every time is on the caller's clock.
class TunnelTable {
 public:
  // as RNS/Transport.py
  static constexpr double TUNNEL_TIMEOUT = 60.0 * 60 * 8;
  static constexpr double TUNNEL_PATH_TIMEOUT = 60.0 * 60 * 8;
  static constexpr std::size_t PERSIST_RANDOM_BLOBS = 32;

  // A tunnel's endpoint announced itself on `interface`. The tunnel is made, or, when it is
  // known, bound to the new interface; returns the known one so its paths can be restored.
  Tunnel* open(const Hash32& tunnel_id, Interface& interface, double now, bool& reappeared);

  // The tunnel running over `interface`, if any.
  Tunnel* tunnel_on(const Interface* interface);

  // Remembers a path learned through the tunnel on `interface`; nothing when it carries none.
  void record(const Interface& interface, const Hash16& destination, TunnelPath path, double now);

  // The interface went away: its tunnel waits for its endpoint to come back.
  void interface_gone(const Interface& interface);

  // Drops tunnels past their time (or with an expiry beyond twice the timeout, which only a
  // clock jump makes) and paths whose announce is older than TUNNEL_PATH_TIMEOUT or older than
  // the active path's (`newest_active_emission` gives that path's newest emission, if any).
  void cull(double now, const std::function<std::optional<std::uint64_t>(const Hash16&)>& newest_active_emission);

  // Adds a tunnel read from storage, unless one with its id is known.
  void restore(Tunnel tunnel);
  void clear();

  const std::unordered_map<Hash32, Tunnel, HashKey>& tunnels() const { return tunnels_; }
  std::size_t size() const { return tunnels_.size(); }

 private:
  std::unordered_map<Hash32, Tunnel, HashKey> tunnels_;
  std::unordered_map<const Interface*, Hash32> by_interface_;
};

// Whether a tunnel path should take the place of the active path (nullptr: none) when its tunnel
// reappears, as RNS/Transport.py, handle_tunnel decides: with no active path while it has not
// expired; over one with no fewer hops, or one past its expiry, when it was emitted no earlier.
bool tunnel_path_restores(const TunnelPath& tunnel_path, const PathEntry* active, double now);

}  // namespace RNS::transport
