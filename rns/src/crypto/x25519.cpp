/*
 * Wraps libsodium's Curve25519 scalar multiplication as X25519 key types. A public key is a
 * length-checked 32-byte copy. A private key keeps its scalar and its derived public key in one
 * shared immutable Impl, so every copy of the key shares one buffer, and that buffer is wiped when
 * the last copy goes. generate clamps random bytes and passes them to from_private_bytes, which
 * derives the public key. exchange multiplies the scalar by a peer's key to give the shared
 * secret.
 */
#include "rns/crypto/x25519.h"

#include <algorithm>
#include <array>

#include "crypto/sodium.h"
#include "rns/crypto/random.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

// These tie the class lengths to libsodium's, so the fixed-size copies below always match what the
// library reads and writes.
static_assert(crypto_scalarmult_curve25519_BYTES == X25519PublicKey::LENGTH);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == X25519PrivateKey::LENGTH);

// Only the length is checked; any 32 bytes are accepted as a public key.
X25519PublicKey X25519PublicKey::from_public_bytes(ByteView data) {
  if (data.size() != LENGTH) throw InvalidArgumentError("X25519 public key must be 32 bytes");
  X25519PublicKey key;
  std::copy(data.begin(), data.end(), key.key_.begin());
  return key;
}

struct X25519PrivateKey::Impl {
  // The raw scalar as given; libsodium clamps it on every use, as RFC 7748 has it.
  std::array<std::uint8_t, LENGTH> scalar;
  X25519PublicKey public_key;

  ~Impl() { sodium_memzero(scalar.data(), scalar.size()); }
};

X25519PrivateKey::X25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

X25519PrivateKey X25519PrivateKey::generate() {
  std::array<std::uint8_t, LENGTH> scalar;
  random_fill(scalar);
  // Clamped as generated keys are elsewhere (RFC 7748), so a key saved from here reads the same.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  X25519PrivateKey key = from_private_bytes(scalar);
  // The scalar now lives in the Impl, so this stack copy is wiped and only the Impl holds it.
  sodium_memzero(scalar.data(), scalar.size());
  return key;
}

X25519PrivateKey X25519PrivateKey::from_private_bytes(ByteView data) {
  if (data.size() != LENGTH) throw InvalidArgumentError("X25519 private key must be 32 bytes");
  require_sodium();
  std::array<std::uint8_t, LENGTH> scalar;
  std::copy(data.begin(), data.end(), scalar.begin());
  std::array<std::uint8_t, X25519PublicKey::LENGTH> public_bytes;
  // The public key is derived once here and stored, so public_key() never recomputes it.
  if (crypto_scalarmult_curve25519_base(public_bytes.data(), scalar.data()) != 0) {
    throw RuntimeError("X25519 public key derivation failed");
  }
  auto impl = std::make_shared<const Impl>(Impl{scalar, X25519PublicKey::from_public_bytes(public_bytes)});
  sodium_memzero(scalar.data(), scalar.size());
  return X25519PrivateKey(std::move(impl));
}

Bytes X25519PrivateKey::private_bytes() const { return Bytes(impl_->scalar.begin(), impl_->scalar.end()); }

const X25519PublicKey& X25519PrivateKey::public_key() const { return impl_->public_key; }

Bytes X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  Bytes shared(X25519PublicKey::LENGTH);
  // libsodium refuses an all-zero shared secret (a low-order peer key), as the reference does.
  if (crypto_scalarmult_curve25519(shared.data(), impl_->scalar.data(), peer.bytes().data()) != 0) {
    throw RuntimeError("X25519 exchange failed: the peer's key is of low order");
  }
  return shared;
}

}  // namespace RNS::Cryptography
