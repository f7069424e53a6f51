#pragma once

#include <cstddef>

#include "rns/bytes.h"

namespace RNS::Cryptography {

// HKDF-SHA256 (RFC 5869), extract then expand, as RNS/Cryptography/HKDF.py, hkdf.
// An empty salt stands for 32 zero bytes; the context is the "info" input. Like the reference,
// it goes past RFC 5869's 8160-byte limit by letting the block counter wrap.
// Throws std::invalid_argument when length is 0 or derive_from is empty.
Bytes hkdf(std::size_t length, ByteView derive_from, ByteView salt, ByteView context = {});

}  // namespace RNS::Cryptography
