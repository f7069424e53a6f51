#include "crypto/openssl.h"

#include <stdexcept>
#include <string>

#include <openssl/err.h>

#include "rns/error.h"

namespace RNS::Cryptography::detail {

void throw_openssl_error(const char* operation) {
  std::string message = std::string("OpenSSL: ") + operation + " failed";
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw RuntimeError(message);
}

namespace {
// Fetched once; the process keeps them until exit.
template <typename T>
T* fetched(T* algorithm, const char* name) {
  if (algorithm == nullptr) throw_openssl_error(name);
  return algorithm;
}
}  // namespace

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr), "fetch SHA256");
  return md;
}

const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetched(EVP_MD_fetch(nullptr, "SHA512", nullptr), "fetch SHA512");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "fetch HMAC");
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = fetched(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "fetch HKDF");
  return kdf;
}

const EVP_CIPHER* aes_128_cbc() {
  static const EVP_CIPHER* cipher =
      fetched(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "fetch AES-128-CBC");
  return cipher;
}

const EVP_CIPHER* aes_256_cbc() {
  static const EVP_CIPHER* cipher =
      fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr), "fetch AES-256-CBC");
  return cipher;
}

}  // namespace RNS::Cryptography::detail

namespace RNS::Cryptography::detail {

PkeyPtr generate_key(const char* algorithm) {
  return owned<PkeyPtr>(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), "key generation");
}

PkeyPtr raw_private_key(int type, ByteView key, const char* what) {
  if (key.size() != 32) throw InvalidArgumentError(std::string(what) + " must be 32 bytes");
  return owned<PkeyPtr>(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()),
                        "raw private key import");
}

PkeyPtr raw_public_key(int type, ByteView key, const char* what) {
  if (key.size() != 32) throw InvalidArgumentError(std::string(what) + " must be 32 bytes");
  return owned<PkeyPtr>(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()),
                        "raw public key import");
}

Bytes raw_private_bytes(const EVP_PKEY* key) {
  Bytes out(32);
  std::size_t length = out.size();
  check(EVP_PKEY_get_raw_private_key(key, out.data(), &length), "raw private key export");
  return out;
}

Bytes raw_public_bytes(const EVP_PKEY* key) {
  Bytes out(32);
  std::size_t length = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &length), "raw public key export");
  return out;
}

}  // namespace RNS::Cryptography::detail
