#pragma once

// Private to the crypto sources: the curve operations (Ed25519, X25519) run on libsodium, whose
// precomputed-table implementations cost about half of OpenSSL 3.0's per signature, check and key
// and skip its per-call algorithm lookups. Everything else stays on OpenSSL.

#include <sodium.h>

namespace RNS::Cryptography::detail {

// Initialises libsodium once per process (it picks the fastest code for the CPU then); every
// entry point that uses it calls this first. Throws when the library cannot start.
void require_sodium();

}  // namespace RNS::Cryptography::detail
