#include "rns/crypto/hkdf.h"

#include <array>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "crypto/openssl.h"
#include "rns/crypto/hashes.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

namespace {

// RFC 5869 stops at 255 blocks; the reference goes on with the block counter wrapping to 0, and
// IFAC masks of large frames need that.
constexpr std::size_t kBlockLength = 32;
constexpr std::size_t kRfcMaxLength = 255 * kBlockLength;

Bytes hkdf_beyond_rfc_limit(std::size_t length, ByteView derive_from, ByteView salt, ByteView context) {
  const Bytes prk = hmac_sha256(salt, derive_from);
  auto mac = owned<MacCtxPtr>(EVP_MAC_CTX_new(hmac_mac()), "EVP_MAC_CTX_new");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(mac.get(), prk.data(), prk.size(), params), "HMAC init");

  Bytes out((length + kBlockLength - 1) / kBlockLength * kBlockLength);
  for (std::size_t block = 0; block * kBlockLength < length; ++block) {
    if (block > 0) {
      // A null key keeps the one set above; each block chains on the previous one.
      check(EVP_MAC_init(mac.get(), nullptr, 0, nullptr), "HMAC init");
      check(EVP_MAC_update(mac.get(), out.data() + (block - 1) * kBlockLength, kBlockLength), "HMAC update");
    }
    if (!context.empty()) check(EVP_MAC_update(mac.get(), context.data(), context.size()), "HMAC update");
    const auto counter = static_cast<std::uint8_t>((block + 1) & 0xFF);
    check(EVP_MAC_update(mac.get(), &counter, 1), "HMAC update");
    std::size_t written = 0;
    check(EVP_MAC_final(mac.get(), out.data() + block * kBlockLength, &written, kBlockLength), "HMAC final");
  }
  out.resize(length);
  return out;
}

}  // namespace

Bytes hkdf(std::size_t length, ByteView derive_from, ByteView salt, ByteView context) {
  if (length < 1) throw InvalidArgumentError("HKDF output length must be at least 1");
  if (derive_from.empty()) throw InvalidArgumentError("HKDF input key material is empty");

  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  if (length > kRfcMaxLength) return hkdf_beyond_rfc_limit(length, derive_from, salt, context);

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
