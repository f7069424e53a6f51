/*
 * Wraps libsodium's Ed25519 behind value types that share an immutable Impl through shared_ptr, so
 * copies of a key point at one buffer. A private key is built from a 32-byte seed. libsodium
 * expands the seed into its secret key and the public key, which the private key carries as an
 * Ed25519PublicKey. Intermediate copies of secrets are wiped, and the stored secret is wiped when
 * the last copy of the key goes.
 */
#include "rns/crypto/ed25519.h"

#include <array>

#include "crypto/sodium.h"
#include "rns/crypto/random.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

// These ties keep LENGTH-sized buffers valid for the libsodium calls below.
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == Ed25519PublicKey::LENGTH);
static_assert(crypto_sign_ed25519_SEEDBYTES == Ed25519PrivateKey::LENGTH);
static_assert(crypto_sign_ed25519_BYTES == Ed25519PublicKey::SIGNATURE_LENGTH);

struct Ed25519PublicKey::Impl {
  Bytes bytes;
};

struct Ed25519PrivateKey::Impl {
  // libsodium's secret key: the seed followed by the public key.
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> secret;
  Ed25519PublicKey public_key;

  Impl(const std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES>& secret_key, Ed25519PublicKey public_key)
      : secret(secret_key), public_key(std::move(public_key)) {}
  ~Impl() { sodium_memzero(secret.data(), secret.size()); }
};

Ed25519PublicKey::Ed25519PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Ed25519PublicKey Ed25519PublicKey::from_public_bytes(ByteView data) {
  if (data.size() != LENGTH) throw InvalidArgumentError("Ed25519 public key must be 32 bytes");
  return Ed25519PublicKey(std::make_shared<const Impl>(Impl{Bytes(data.begin(), data.end())}));
}

Bytes Ed25519PublicKey::public_bytes() const { return impl_->bytes; }

ByteView Ed25519PublicKey::bytes() const { return impl_->bytes; }

bool Ed25519PublicKey::verify(ByteView signature, ByteView message) const {
  // A wrong-length signature is rejected before libsodium, which reads exactly SIGNATURE_LENGTH
  // bytes.
  if (signature.size() != SIGNATURE_LENGTH) return false;
  require_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             impl_->bytes.data()) == 0;
}

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  std::array<std::uint8_t, LENGTH> seed;
  random_fill(seed);
  Ed25519PrivateKey key = from_private_bytes(seed);
  // The seed now lives only in the key's Impl.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Ed25519PrivateKey Ed25519PrivateKey::from_private_bytes(ByteView seed) {
  if (seed.size() != LENGTH) throw InvalidArgumentError("Ed25519 private key must be 32 bytes");
  require_sodium();
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> secret;
  std::array<std::uint8_t, Ed25519PublicKey::LENGTH> public_bytes;
  if (crypto_sign_ed25519_seed_keypair(public_bytes.data(), secret.data(), seed.data()) != 0) {
    throw RuntimeError("Ed25519 key derivation failed");
  }
  auto impl = std::make_shared<const Impl>(secret, Ed25519PublicKey::from_public_bytes(public_bytes));
  // Impl holds its own copy, so this stack copy is wiped.
  sodium_memzero(secret.data(), secret.size());
  return Ed25519PrivateKey(std::move(impl));
}

Bytes Ed25519PrivateKey::private_bytes() const {
  // The first LENGTH bytes of libsodium's secret key are the seed, so this round-trips with
  // from_private_bytes.
  return Bytes(impl_->secret.begin(), impl_->secret.begin() + LENGTH);
}

const Ed25519PublicKey& Ed25519PrivateKey::public_key() const { return impl_->public_key; }

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  require_sodium();
  // crypto_sign_ed25519_detached writes exactly SIGNATURE_LENGTH bytes; the length out-pointer is
  // not needed.
  Bytes signature(Ed25519PublicKey::SIGNATURE_LENGTH);
  if (crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                                   impl_->secret.data()) != 0) {
    throw RuntimeError("Ed25519 signing failed");
  }
  return signature;
}

}  // namespace RNS::Cryptography
