#pragma once

#include <cstddef>
#include <memory>

#include "rns/bytes.h"

namespace RNS::Cryptography {

// Pure Ed25519 (RFC 8032) with 32-byte seeds and public keys, as RNS/Cryptography/Ed25519.py.
// Both classes are cheap to copy: copies share the key.
class Ed25519PublicKey {
 public:
  static constexpr std::size_t LENGTH = 32;
  static constexpr std::size_t SIGNATURE_LENGTH = 64;

  // Throws std::invalid_argument unless data is 32 bytes.
  static Ed25519PublicKey from_public_bytes(ByteView data);

  Bytes public_bytes() const;
  ByteView bytes() const;

  // False for any bad signature, wrong signature length included; never throws for bad input.
  bool verify(ByteView signature, ByteView message) const;

 private:
  struct Impl;
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

class Ed25519PrivateKey {
 public:
  static constexpr std::size_t LENGTH = 32;

  static Ed25519PrivateKey generate();
  // From the 32-byte seed; throws std::invalid_argument for any other length.
  static Ed25519PrivateKey from_private_bytes(ByteView seed);

  Bytes private_bytes() const;
  const Ed25519PublicKey& public_key() const;

  // Deterministic 64-byte signature.
  Bytes sign(ByteView message) const;

 private:
  struct Impl;
  explicit Ed25519PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace RNS::Cryptography
