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

Bytes digest(const EVP_MD* md, std::size_t length, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* context = thread_digest_context();
  check(EVP_DigestInit_ex2(context, md, nullptr), "digest init");
  for (ByteView part : parts) {
    check(EVP_DigestUpdate(context, part.data(), part.size()), "digest update");
  }
  Bytes out(length);
  check(EVP_DigestFinal_ex(context, out.data(), nullptr), "digest final");
  return out;
}

}  // namespace

Bytes sha256(ByteView data) { return digest(sha256_md(), SHA256_LENGTH, {data}); }

Bytes sha512(ByteView data) { return digest(sha512_md(), SHA512_LENGTH, {data}); }

Bytes sha256_concat(std::initializer_list<ByteView> parts) {
  return digest(sha256_md(), SHA256_LENGTH, parts);
}

Bytes hmac(const char* digest_name, ByteView key, ByteView data) {
  auto context = owned<MacCtxPtr>(EVP_MAC_CTX_new(hmac_mac()), "EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the previous key" to OpenSSL, so the empty key needs a
  // non-null pointer.
  static constexpr std::uint8_t kNoKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  check(EVP_MAC_init(context.get(), key_bytes, key.size(), params), "HMAC init");
  check(EVP_MAC_update(context.get(), data.data(), data.size()), "HMAC update");
  Bytes out(EVP_MAC_CTX_get_mac_size(context.get()));
  std::size_t written = 0;
  check(EVP_MAC_final(context.get(), out.data(), &written, out.size()), "HMAC final");
  out.resize(written);
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) { return hmac("SHA256", key, data); }

}  // namespace RNS::Cryptography
