#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/packet.h"

namespace RNS::resource {

// Sizes and limits of a resource transfer, as RNS/Resource.py and ResourceAdvertisement.
inline constexpr std::size_t MAPHASH_LEN = 4;
inline constexpr std::size_t RANDOM_HASH_SIZE = 4;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t WINDOW = 4;
inline constexpr std::size_t WINDOW_MIN = 2;
inline constexpr std::size_t WINDOW_MAX_SLOW = 10;
inline constexpr std::size_t WINDOW_MAX_FAST = 75;
inline constexpr std::size_t WINDOW_MAX = WINDOW_MAX_FAST;
inline constexpr std::size_t WINDOW_FLEXIBILITY = 4;
// Bytes per second above which a receiver may open its window to WINDOW_MAX_FAST.
inline constexpr double RATE_FAST = 50'000.0 / 8;
inline constexpr std::size_t FAST_RATE_THRESHOLD = WINDOW_MAX_SLOW - WINDOW - 2;
inline constexpr std::size_t MAX_EFFICIENT_SIZE = 1024 * 1024 - 1;
inline constexpr std::size_t MAX_RETRIES = 16;
inline constexpr std::size_t MAX_ADV_RETRIES = 4;
inline constexpr double SENDER_GRACE_TIME = 10.0;
inline constexpr double PROCESSING_GRACE = 1.0;
inline constexpr double RETRY_GRACE_TIME = 0.25;
inline constexpr double PER_RETRY_DELAY = 0.5;
inline constexpr double PROOF_TIMEOUT_FACTOR = 3.0;
// Link.TRAFFIC_TIMEOUT_FACTOR: a resource's first wait is the link's round trip times this.
inline constexpr double TRAFFIC_TIMEOUT_FACTOR = 6.0;
// The hashmap share of an advertisement is sized for the base link MDU whatever the link's MTU:
// (431 - 134) / 4 map hashes.
inline constexpr std::size_t ADVERTISEMENT_OVERHEAD = 134;
inline constexpr std::size_t BASE_LINK_MDU = 431;
inline constexpr std::size_t HASHMAP_MAX_LEN = (BASE_LINK_MDU - ADVERTISEMENT_OVERHEAD) / MAPHASH_LEN;
// How far from its low-water mark a sender looks for requested parts.
inline constexpr std::size_t COLLISION_GUARD_SIZE = 2 * WINDOW_MAX + HASHMAP_MAX_LEN;
inline constexpr std::uint8_t HASHMAP_IS_NOT_EXHAUSTED = 0x00;
inline constexpr std::uint8_t HASHMAP_IS_EXHAUSTED = 0xFF;

// Advertisement flags.
inline constexpr std::uint8_t FLAG_ENCRYPTED = 0x01;
inline constexpr std::uint8_t FLAG_COMPRESSED = 0x02;
inline constexpr std::uint8_t FLAG_SPLIT = 0x04;
inline constexpr std::uint8_t FLAG_REQUEST = 0x08;
inline constexpr std::uint8_t FLAG_RESPONSE = 0x10;
inline constexpr std::uint8_t FLAG_METADATA = 0x20;

// Status values, as Resource.NONE ... Resource.REJECTED.
enum class Status : std::uint8_t {
  NONE = 0x00,
  QUEUED = 0x01,
  ADVERTISED = 0x02,
  TRANSFERRING = 0x03,
  AWAITING_PROOF = 0x04,
  ASSEMBLING = 0x05,
  COMPLETE = 0x06,
  FAILED = 0x07,
  CORRUPT = 0x08,
  REJECTED = 0x09,
};

using MapHash = std::array<std::uint8_t, MAPHASH_LEN>;

// Payload bytes per part on a link of this MTU: a part travels unencrypted beside a full header.
constexpr std::size_t part_size_for_mtu(std::size_t mtu) {
  return mtu - Packet::HEADER_MAXSIZE - Packet::IFAC_MIN_SIZE;
}

// SHA-256 of the part and the resource's random hash, cut to four bytes.
MapHash map_hash(ByteView part, ByteView random_hash);

// A packet one end of a transfer wants sent on its link. Contexts RESOURCE (a part) and
// CACHE_REQUEST travel unencrypted as DATA, RESOURCE_PRF unencrypted as a PROOF; the others
// are encrypted with the link's key.
struct ResourcePacket {
  std::uint8_t context = 0;
  Bytes payload;
};
using ResourcePackets = std::vector<ResourcePacket>;

// RESOURCE_REQ: [exhausted flag][last map hash when exhausted][resource hash][map hashes].
struct PartRequest {
  std::optional<MapHash> last_map_hash;  // set when the receiver ran out of hashmap
  Bytes resource_hash;
  std::vector<MapHash> wanted;
};
Bytes pack_request(const PartRequest& request);
std::optional<PartRequest> parse_request(ByteView plaintext);
// The resource a request names, without parsing the rest: how a link finds its resource.
std::optional<Bytes> request_resource_hash(ByteView plaintext);

// RESOURCE_HMU: resource hash followed by MessagePack [segment, hashmap bytes].
struct HashmapUpdate {
  Bytes resource_hash;
  std::size_t segment = 0;
  Bytes hashmap;
};
Bytes pack_hashmap_update(const HashmapUpdate& update);
std::optional<HashmapUpdate> parse_hashmap_update(ByteView plaintext);

}  // namespace RNS::resource
