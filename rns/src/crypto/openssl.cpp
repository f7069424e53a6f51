/*
 * Turns OpenSSL failures into RuntimeError and fetches each algorithm once, through function-local
 * statics that the language initialises once even across threads.
 */
#include "crypto/openssl.h"

#include <stdexcept>
#include <string>

#include <openssl/err.h>

#include "rns/error.h"

namespace RNS::Cryptography::detail {

void throw_openssl_error(const char* operation) {
  std::string message = std::string("OpenSSL: ") + operation + " failed";
  if (unsigned long code = ERR_get_error(); code != 0) {
    // ERR_error_string_n truncates to the buffer and always terminates it.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  // Clearing the whole queue drops any later entries too, so the next failure reports its own
  // error.
  ERR_clear_error();
  throw RuntimeError(message);
}

namespace {
// Fetched once; the process keeps them until exit.
template <typename T>
T* fetched(T* algorithm, const char* name) {
  // A throw from a static's initialiser leaves it uninitialised, so the next call tries the fetch
  // again.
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
