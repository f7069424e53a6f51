#pragma once

#include <cstddef>
#include <optional>

#include "rns/bytes.h"

namespace RNS::Cryptography::PKCS7 {

inline constexpr std::size_t BLOCKSIZE = 16;

// Always pads: 1 to 16 bytes, a whole block when the input is already aligned.
Bytes pad(ByteView data, std::size_t blocksize = BLOCKSIZE);

// Strict: every pad byte is checked. Empty when the padding is malformed.
std::optional<Bytes> unpad(ByteView data, std::size_t blocksize = BLOCKSIZE);

}  // namespace RNS::Cryptography::PKCS7
