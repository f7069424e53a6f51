#include "crypto/sodium.h"

#include "rns/error.h"

namespace RNS::Cryptography::detail {

// A failed start is cached too, so every later call throws again.
void require_sodium() {
  static const bool started = sodium_init() >= 0;
  if (!started) throw RuntimeError("libsodium failed to initialise");
}

}  // namespace RNS::Cryptography::detail
