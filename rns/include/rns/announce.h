#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/identity.h"
#include "rns/packet.h"

namespace RNS::Announce {

// Announce payload (Destination.announce, Identity.validate_announce):
//   public key (64) | name hash (10) | random hash (10) | [ratchet (32)] | signature (64) | [app data]
// The ratchet is present exactly when the packet's context flag is set. The signature covers
//   destination hash || public key || name hash || random hash || ratchet || app data
// and the destination hash itself travels in the packet header, not in the payload.

inline constexpr std::size_t RANDOM_HASH_LENGTH = 10;
inline constexpr std::size_t RANDOM_PREFIX_LENGTH = 5;  // random bytes, then a 5-byte timestamp
inline constexpr std::size_t MIN_LENGTH = Identity::KEYSIZE_BYTES + Identity::NAME_HASH_LENGTH_BYTES +
                                          RANDOM_HASH_LENGTH + Identity::SIGLENGTH_BYTES;  // 148
inline constexpr std::size_t MIN_LENGTH_WITH_RATCHET = MIN_LENGTH + Identity::RATCHETSIZE_BYTES;

struct Fields {
  Bytes public_key;
  Bytes name_hash;
  Bytes random_hash;
  std::optional<Bytes> ratchet;
  Bytes signature;
  std::optional<Bytes> app_data;  // absent when nothing follows the signature
};

// 5 random bytes followed by the emission time in whole seconds as a 5-byte big-endian integer.
// Throws std::invalid_argument unless random_prefix is 5 bytes and the time fits in 5 bytes.
Bytes make_random_hash(ByteView random_prefix, std::uint64_t unix_seconds);
// The same from fresh random bytes and the current time.
Bytes make_random_hash();
// The emission time stored in a random hash (Transport.timebase_from_random_blob); throws
// std::invalid_argument unless random_hash is 10 bytes.
std::uint64_t emission_timestamp(ByteView random_hash);

// The bytes the signature covers.
Bytes signed_data(ByteView destination_hash, const Fields& fields);

// The signed announce payload of identity for destination_hash. Throws std::invalid_argument
// when the name hash, random hash or ratchet has the wrong length, std::logic_error for an
// identity without private key.
Bytes build_data(const Identity& identity, ByteView destination_hash, ByteView name_hash,
                 ByteView random_hash, std::optional<ByteView> ratchet_public = std::nullopt,
                 std::optional<ByteView> app_data = std::nullopt);

// The announce packet: ANNOUNCE to a SINGLE destination, HEADER_1, context PATH_RESPONSE when it
// answers a path request (else NONE), context flag set when it carries a ratchet.
Packet build_packet(const Identity& identity, ByteView destination_hash, ByteView name_hash,
                    ByteView random_hash, std::optional<ByteView> ratchet_public = std::nullopt,
                    std::optional<ByteView> app_data = std::nullopt, bool path_response = false);

// Splits an announce payload; empty when it is too short for its layout.
std::optional<Fields> parse(ByteView data, bool has_ratchet);

enum class Validity {
  Valid,
  Malformed,      // not an announce, or too short for its layout
  BadSignature,   // the signature does not verify under the announced key
  HashMismatch,   // signed correctly, but the destination hash is not SHA-256(name hash || identity hash)[:16]
};

struct Result {
  Validity validity = Validity::Malformed;
  std::optional<Fields> fields;  // present whenever the payload parsed
  bool valid() const { return validity == Validity::Valid; }
};

// Checks the signature, then that the destination hash belongs to the announced key and name,
// as Identity.validate_announce does (known-key collisions are the caller's check).
Result validate(ByteView destination_hash, ByteView data, bool has_ratchet);
Result validate(const Packet& packet);

}  // namespace RNS::Announce
