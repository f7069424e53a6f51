#pragma once

// Private to the crypto sources: RAII owners for OpenSSL objects and the algorithms fetched once
// per process (implicit fetches cost a lookup on every call).

#include <memory>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace RNS::Cryptography::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

// Throws std::runtime_error naming the failed operation and OpenSSL's first queued error; the
// error queue is cleared so a later failure is not blamed on this one.
[[noreturn]] void throw_openssl_error(const char* operation);

// Checks an OpenSSL result (1 = success) and throws on anything else.
inline void check(int result, const char* operation) {
  if (result != 1) throw_openssl_error(operation);
}

// Owned result of an allocation, or an exception when OpenSSL returned null.
template <typename Ptr, typename Raw>
Ptr owned(Raw* raw, const char* operation) {
  if (raw == nullptr) throw_openssl_error(operation);
  return Ptr(raw);
}

const EVP_MD* sha256_md();
const EVP_MD* sha512_md();
EVP_MAC* hmac_mac();
EVP_KDF* hkdf_kdf();
const EVP_CIPHER* aes_128_cbc();
const EVP_CIPHER* aes_256_cbc();

}  // namespace RNS::Cryptography::detail

#include "rns/bytes.h"

namespace RNS::Cryptography::detail {

// Raw-key EVP_PKEYs for X25519 (EVP_PKEY_X25519) and Ed25519 (EVP_PKEY_ED25519).
PkeyPtr generate_key(const char* algorithm);
PkeyPtr raw_private_key(int type, ByteView key, const char* what);
PkeyPtr raw_public_key(int type, ByteView key, const char* what);
Bytes raw_private_bytes(const EVP_PKEY* key);
Bytes raw_public_bytes(const EVP_PKEY* key);

}  // namespace RNS::Cryptography::detail
