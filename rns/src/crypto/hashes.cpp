#include "rns/crypto/hashes.h"

#include <openssl/core_names.h>

#include "crypto/openssl.h"

namespace RNS::Cryptography {

using namespace detail;

namespace {

// One digest context per thread, reused: hashing sits on every packet's path.
EVP_MD_CTX* thread_digest_context() {
  thread_local MdCtxPtr context = owned<MdCtxPtr>(EVP_MD_CTX_new(), "EVP_MD_CTX_new");
  return context.get();
}

void digest_into(const EVP_MD* md, std::initializer_list<ByteView> parts, std::uint8_t* out) {
  EVP_MD_CTX* context = thread_digest_context();
  check(EVP_DigestInit_ex2(context, md, nullptr), "digest init");
  for (ByteView part : parts) {
    check(EVP_DigestUpdate(context, part.data(), part.size()), "digest update");
  }
  check(EVP_DigestFinal_ex(context, out, nullptr), "digest final");
}

Bytes digest(const EVP_MD* md, std::size_t length, std::initializer_list<ByteView> parts) {
  Bytes out(length);
  digest_into(md, parts, out.data());
  return out;
}

}  // namespace

void sha256_into(std::initializer_list<ByteView> parts, std::uint8_t* out) { digest_into(sha256_md(), parts, out); }

Bytes sha256(ByteView data) { return digest(sha256_md(), SHA256_LENGTH, {data}); }

Bytes sha512(ByteView data) { return digest(sha512_md(), SHA512_LENGTH, {data}); }

Bytes sha256_concat(std::initializer_list<ByteView> parts) {
  return digest(sha256_md(), SHA256_LENGTH, parts);
}

namespace {

// Keys a MAC context: the digest by name when given, else the one it already has. A null key
// pointer means "keep the previous key" to OpenSSL, so the empty key needs a non-null pointer.
void key_mac(EVP_MAC_CTX* context, const char* digest_name, ByteView key) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  static constexpr std::uint8_t kNoKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  check(EVP_MAC_init(context, key_bytes, key.size(), digest_name != nullptr ? params : nullptr), "HMAC init");
}

Bytes mac_of(EVP_MAC_CTX* context, ByteView data) {
  check(EVP_MAC_update(context, data.data(), data.size()), "HMAC update");
  Bytes out(EVP_MAC_CTX_get_mac_size(context));
  std::size_t written = 0;
  check(EVP_MAC_final(context, out.data(), &written, out.size()), "HMAC final");
  out.resize(written);
  return out;
}

}  // namespace

Bytes hmac(const char* digest_name, ByteView key, ByteView data) {
  auto context = owned<MacCtxPtr>(EVP_MAC_CTX_new(hmac_mac()), "EVP_MAC_CTX_new");
  key_mac(context.get(), digest_name, key);
  return mac_of(context.get(), data);
}

EVP_MAC_CTX* detail::thread_hmac_sha256_context() {
  // The digest is set once per thread; each use only re-keys (naming it again costs a lookup).
  thread_local MacCtxPtr context = [] {
    auto made = owned<MacCtxPtr>(EVP_MAC_CTX_new(hmac_mac()), "EVP_MAC_CTX_new");
    key_mac(made.get(), "SHA256", {});
    return made;
  }();
  return context.get();
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  EVP_MAC_CTX* context = thread_hmac_sha256_context();
  key_mac(context, nullptr, key);
  return mac_of(context, data);
}

}  // namespace RNS::Cryptography
