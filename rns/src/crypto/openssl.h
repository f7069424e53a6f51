#pragma once

// Private to the crypto sources: RAII owners for OpenSSL objects and the algorithms fetched once
// per process (implicit fetches cost a lookup on every call).

#include <memory>

#include <openssl/evp.h>

namespace RNS::Cryptography::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;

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
const EVP_CIPHER* aes_128_cbc();
const EVP_CIPHER* aes_256_cbc();

// This thread's HMAC-SHA256 context, digest set; callers key it (EVP_MAC_init) before each use.
EVP_MAC_CTX* thread_hmac_sha256_context();

}  // namespace RNS::Cryptography::detail
