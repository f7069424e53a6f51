#include "rns/crypto/hkdf.h"

#include <array>

#include "crypto/openssl.h"
#include "rns/crypto/hashes.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

namespace {

constexpr std::size_t kBlockLength = 32;

}  // namespace

// Extract and expand on this thread's HMAC context, keyed once per step (OpenSSL's HKDF names its
// digest on every call, which costs a lookup each link). RFC 5869 stops at 255 blocks; the
// reference goes on with the block counter wrapping to 0, and IFAC masks of large frames need
// that, so the counter is a byte that wraps here too.
Bytes hkdf(std::size_t length, ByteView derive_from, ByteView salt, ByteView context) {
  if (length < 1) throw InvalidArgumentError("HKDF output length must be at least 1");
  if (derive_from.empty()) throw InvalidArgumentError("HKDF input key material is empty");

  static constexpr std::array<std::uint8_t, kBlockLength> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  const Bytes prk = hmac_sha256(salt, derive_from);

  EVP_MAC_CTX* mac = thread_hmac_sha256_context();
  check(EVP_MAC_init(mac, prk.data(), prk.size(), nullptr), "HMAC init");
  Bytes out((length + kBlockLength - 1) / kBlockLength * kBlockLength);
  for (std::size_t block = 0; block * kBlockLength < length; ++block) {
    if (block > 0) {
      // A null key keeps the one set above; each block chains on the previous one.
      check(EVP_MAC_init(mac, nullptr, 0, nullptr), "HMAC init");
      check(EVP_MAC_update(mac, out.data() + (block - 1) * kBlockLength, kBlockLength), "HMAC update");
    }
    if (!context.empty()) check(EVP_MAC_update(mac, context.data(), context.size()), "HMAC update");
    const auto counter = static_cast<std::uint8_t>((block + 1) & 0xFF);
    check(EVP_MAC_update(mac, &counter, 1), "HMAC update");
    std::size_t written = 0;
    check(EVP_MAC_final(mac, out.data() + block * kBlockLength, &written, kBlockLength), "HMAC final");
  }
  out.resize(length);
  return out;
}

}  // namespace RNS::Cryptography
