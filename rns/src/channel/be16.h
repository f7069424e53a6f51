#pragma once

#include <cstdint>

#include "rns/bytes.h"

namespace RNS {

// Big-endian 16-bit fields, the only integer width in channel and stream headers.
inline std::uint16_t read_be16(ByteView data, std::size_t offset) {
  return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

inline void append_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace RNS
