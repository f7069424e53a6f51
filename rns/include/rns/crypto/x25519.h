#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "rns/bytes.h"

namespace RNS::Cryptography {

// X25519 (RFC 7748) with raw 32-byte keys, as RNS/Cryptography/X25519.py.
class X25519PublicKey {
 public:
  static constexpr std::size_t LENGTH = 32;

  // Throws std::invalid_argument unless data is 32 bytes.
  static X25519PublicKey from_public_bytes(ByteView data);

  Bytes public_bytes() const { return Bytes(key_.begin(), key_.end()); }
  ByteView bytes() const { return key_; }

  bool operator==(const X25519PublicKey&) const = default;

 private:
  X25519PublicKey() = default;
  std::array<std::uint8_t, LENGTH> key_{};
};

// Cheap to copy: copies share the key.
class X25519PrivateKey {
 public:
  static constexpr std::size_t LENGTH = 32;

  static X25519PrivateKey generate();
  // The raw scalar as given (clamping happens when it is used); throws std::invalid_argument
  // unless data is 32 bytes.
  static X25519PrivateKey from_private_bytes(ByteView data);

  Bytes private_bytes() const;
  const X25519PublicKey& public_key() const;

  // The 32-byte shared secret. Throws std::runtime_error when the exchange fails, which includes
  // an all-zero result from a low-order peer key.
  Bytes exchange(const X25519PublicKey& peer) const;

 private:
  struct Impl;
  explicit X25519PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace RNS::Cryptography
