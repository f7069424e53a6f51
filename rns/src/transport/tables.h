#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/packet.h"

namespace RNS {
class Interface;
}

namespace RNS::transport {

// The random part of an announce: 5 random bytes and the 5-byte emission time.
using RandomBlob = std::array<std::uint8_t, 10>;

std::uint64_t timebase_from_random_blob(const RandomBlob& blob);

enum class PathState : std::uint8_t { UNKNOWN, UNRESPONSIVE, RESPONSIVE };

// One known path, as RNS/Transport.py keeps it in path_table.
struct PathEntry {
  double timestamp = 0;          // refreshed whenever the path is used
  Hash16 next_hop{};             // transport id of the next hop, or the destination itself
  std::uint8_t hops = 0;
  double expires = 0;            // only decides whether a worse announce may replace the path
  std::vector<RandomBlob> random_blobs;
  Interface* receiving_interface = nullptr;
  Hash32 announce_packet_hash{};
  PathState state = PathState::UNKNOWN;

  std::uint64_t newest_emission() const;
  bool has_blob(const RandomBlob& blob) const;
};

// A queued announce rebroadcast (or path response), as announce_table in the reference.
struct AnnounceEntry {
  double timestamp = 0;
  double retransmit_at = 0;
  int retries = 0;
  Hash16 received_from{};
  std::uint8_t hops = 0;
  Packet packet;                 // as received, hops already incremented
  int local_rebroadcasts = 0;
  bool block_rebroadcasts = false;
  Interface* attached_interface = nullptr;
};

// Proof routing for packets this node forwarded.
struct ReverseEntry {
  Interface* received_on = nullptr;
  Interface* outbound = nullptr;
  double timestamp = 0;
};

// A link that this node carries between two other nodes.
struct LinkTableEntry {
  double timestamp = 0;
  Hash16 next_hop{};
  Interface* next_hop_interface = nullptr;
  std::uint8_t remaining_hops = 0;
  Interface* received_on = nullptr;
  std::uint8_t taken_hops = 0;
  Hash16 destination_hash{};
  bool validated = false;
  double proof_timeout = 0;
};

// A path request that this node forwarded on behalf of another interface.
struct DiscoveryRequest {
  double timeout = 0;
  Interface* requesting_interface = nullptr;
};

// Duplicate filter: two generations of packet hashes, the older one dropped when the newer is
// full, so memory stays bounded however long the stack runs.
class PacketHashlist {
 public:
  explicit PacketHashlist(std::size_t generation_size = 250'000) : generation_size_(generation_size) {}
  bool contains(const Hash32& hash) const;
  void add(const Hash32& hash);
  void remove(const Hash32& hash);
  void clear();

 private:
  static std::uint64_t key(const Hash32& hash);
  std::size_t generation_size_;
  std::unordered_set<std::uint64_t> current_;
  std::unordered_set<std::uint64_t> previous_;
};

template <typename Value>
using HashMap16 = std::unordered_map<Hash16, Value, HashKey>;
template <typename Value>
using HashMap32 = std::unordered_map<Hash32, Value, HashKey>;

}  // namespace RNS::transport
