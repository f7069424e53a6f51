#pragma once

#include <cstddef>
#include <initializer_list>

#include "rns/bytes.h"

namespace RNS::Cryptography {

inline constexpr std::size_t SHA256_LENGTH = 32;
inline constexpr std::size_t SHA512_LENGTH = 64;

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);

// SHA-256 of the concatenation of the parts, without building the concatenation.
Bytes sha256_concat(std::initializer_list<ByteView> parts);
// The same into 32 bytes the caller holds (hashes on every packet's path allocate nothing).
void sha256_into(std::initializer_list<ByteView> parts, std::uint8_t* out);

// HMAC-SHA256 (RFC 2104); any key length, the empty key included.
Bytes hmac_sha256(ByteView key, ByteView data);
// HMAC with the digest OpenSSL knows by that name ("MD5", "SHA2-384", "SHA3-256", ...). Throws
// std::runtime_error for a name it does not know.
Bytes hmac(const char* digest_name, ByteView key, ByteView data);

}  // namespace RNS::Cryptography
