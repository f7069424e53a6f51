#include "rns/crypto/random.h"

#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

#include "crypto/openssl.h"

namespace RNS::Cryptography {

void random_fill(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("too many random bytes requested at once");
  }
  if (out.empty()) return;
  detail::check(RAND_bytes(out.data(), static_cast<int>(out.size())), "RAND_bytes");
}

Bytes random_bytes(std::size_t length) {
  Bytes out(length);
  random_fill(out);
  return out;
}

}  // namespace RNS::Cryptography
