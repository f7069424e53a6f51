#include "rns/crypto/hkdf.h"

#include <array>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "crypto/openssl.h"

namespace RNS::Cryptography {

using namespace detail;

Bytes hkdf(std::size_t length, ByteView derive_from, ByteView salt, ByteView context) {
  if (length < 1) throw std::invalid_argument("HKDF output length must be at least 1");
  if (derive_from.empty()) throw std::invalid_argument("HKDF input key material is empty");

  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;

  auto kdf = owned<KdfCtxPtr>(EVP_KDF_CTX_new(hkdf_kdf()), "EVP_KDF_CTX_new");
  char digest_name[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads the inputs.
  auto octets = [](const char* key, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(
        key, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, derive_from);
  params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!context.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, context);
  params[count] = OSSL_PARAM_construct_end();

  Bytes out(length);
  check(EVP_KDF_derive(kdf.get(), out.data(), out.size(), params), "HKDF derive");
  return out;
}

}  // namespace RNS::Cryptography
