#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"

namespace RNS {

// Interface access codes: what turns an interface into a closed virtual network. Every packet
// sent carries a code signed with a key derived from the network name and/or passphrase, and
// is masked with it; a packet without a valid code is not accepted. No I/O: the transport
// applies and strips codes as packets pass an interface that has one.
class Ifac {
 public:
  // as RNS/Reticulum.py, Reticulum.IFAC_SALT
  static constexpr std::array<std::uint8_t, 32> SALT{
      0xad, 0xf5, 0x4d, 0x88, 0x2c, 0x9a, 0x9b, 0x80, 0x77, 0x1e, 0xb4, 0x99, 0x5d, 0x70, 0x2d, 0x4a,
      0x3e, 0x73, 0x33, 0x91, 0xb2, 0xa0, 0xf5, 0x3f, 0x41, 0x6d, 0x9f, 0x90, 0x7e, 0x55, 0xcf, 0xf8};
  static constexpr std::size_t KEY_LENGTH = 64;
  // A code is the tail of an Ed25519 signature, so it can be no longer than one.
  static constexpr std::size_t MAX_SIZE = 64;

  // The 64-byte key of a network, as RNS/Reticulum.py, Reticulum._synthesize_interface derives
  // it: HKDF over SHA-256(SHA-256(name) || SHA-256(passphrase)), either part left out when
  // absent. Throws std::invalid_argument when both are absent.
  static Bytes derive_key(const std::optional<std::string>& network_name, const std::optional<std::string>& passphrase);

  // Codes of `size` bytes (1..MAX_SIZE) for the network; throws std::invalid_argument for any
  // other size or when both name and passphrase are absent.
  Ifac(const std::optional<std::string>& network_name, const std::optional<std::string>& passphrase,
       std::size_t size);

  std::size_t size() const { return size_; }
  const Bytes& key() const { return key_; }
  const std::optional<std::string>& network_name() const { return network_name_; }
  // What identifies the network to status tools: the key's signature of SHA-256(key).
  Bytes signature() const;

  // The packet as it goes on the wire: IFAC flag set, code inserted after the two header bytes,
  // everything but the code masked. Throws std::invalid_argument for fewer than 2 bytes.
  Bytes apply(ByteView raw) const;

  // The packet a wire frame carries, or nothing when the frame has no IFAC flag, is too short
  // to hold a code and a packet byte, or carries a code that does not match.
  std::optional<Bytes> strip(ByteView wire) const;

 private:
  Bytes key_;
  Cryptography::Ed25519PrivateKey signer_;
  std::size_t size_;
  std::optional<std::string> network_name_;
};

}  // namespace RNS
