#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rns/bytes.h"

namespace RNS::Cryptography {

// Bytes from OpenSSL's CSPRNG; throws std::runtime_error if it cannot deliver.
Bytes random_bytes(std::size_t length);
void random_fill(std::span<std::uint8_t> out);

}  // namespace RNS::Cryptography
