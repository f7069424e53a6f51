#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "rns/bytes.h"
#include "rns/error.h"

namespace RNS {

// Fixed-size hashes for table keys inside the stack. Public APIs use Bytes.
using Hash16 = std::array<std::uint8_t, 16>;  // truncated hashes: destinations, identities, links
using Hash32 = std::array<std::uint8_t, 32>;  // full SHA-256: packet hashes

template <std::size_t N>
std::array<std::uint8_t, N> to_hash(ByteView data) {
  if (data.size() != N) throw InvalidArgumentError("hash has the wrong length");
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), data.data(), N);
  return out;
}

inline Hash16 to_hash16(ByteView data) { return to_hash<16>(data); }
inline Hash32 to_hash32(ByteView data) { return to_hash<32>(data); }

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& hash) {
  return Bytes(hash.begin(), hash.end());
}

// Hashes are uniformly distributed already: their first bytes make a good bucket index.
struct HashKey {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& hash) const noexcept {
    static_assert(N >= sizeof(std::size_t));
    std::size_t value;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
  }
};

}  // namespace RNS
