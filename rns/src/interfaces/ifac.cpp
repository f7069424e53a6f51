#include "interfaces/ifac.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "rns/crypto/hashes.h"
#include "rns/crypto/hkdf.h"
#include "rns/error.h"
#include "rns/packet.h"

namespace RNS {

namespace {

constexpr std::size_t kHeaderBytes = 2;  // flags and hops stay in front of the code

Cryptography::Ed25519PrivateKey signer_for(ByteView key) {
  // as Identity.from_bytes: the second half of the key is the Ed25519 seed
  return Cryptography::Ed25519PrivateKey::from_private_bytes(key.subspan(Ifac::KEY_LENGTH / 2));
}

}  // namespace

Bytes Ifac::derive_key(const std::optional<std::string>& network_name, const std::optional<std::string>& passphrase) {
  if (!network_name && !passphrase) {
    throw InvalidArgumentError("An interface access code needs a network name or a passphrase");
  }
  Bytes origin;
  if (network_name) append(origin, Cryptography::sha256(as_bytes(*network_name)));
  if (passphrase) append(origin, Cryptography::sha256(as_bytes(*passphrase)));
  return Cryptography::hkdf(KEY_LENGTH, Cryptography::sha256(origin), SALT);
}

Ifac::Ifac(const std::optional<std::string>& network_name, const std::optional<std::string>& passphrase,
           std::size_t size)
    : key_(derive_key(network_name, passphrase)), signer_(signer_for(key_)), size_(size), network_name_(network_name) {
  if (size_ < 1 || size_ > MAX_SIZE) {
    throw InvalidArgumentError("An interface access code of " + std::to_string(size_) +
                                " bytes is not possible; it must be 1 to " + std::to_string(MAX_SIZE) + " bytes");
  }
}

// as RNS/Reticulum.py, Reticulum._add_interface: the key's signature of its own hash
Bytes Ifac::signature() const { return signer_.sign(Cryptography::sha256(key_)); }

// as RNS/Transport.py, Transport.transmit
Bytes Ifac::apply(ByteView raw) const {
  if (raw.size() < kHeaderBytes) throw InvalidArgumentError("A packet has at least two header bytes");
  const Bytes signature = signer_.sign(raw);
  const ByteView code = ByteView(signature).last(size_);

  Bytes frame;
  frame.reserve(raw.size() + size_);
  frame.push_back(raw[0] | Packet::IFAC_FLAG);
  frame.push_back(raw[1]);
  append(frame, code);
  append(frame, raw.subspan(kHeaderBytes));

  // Everything but the code is masked; the flag is set again after masking because receivers
  // look for it before anything else.
  const Bytes mask = Cryptography::hkdf(frame.size(), code, key_);
  frame[0] = static_cast<std::uint8_t>((frame[0] ^ mask[0]) | Packet::IFAC_FLAG);
  frame[1] ^= mask[1];
  for (std::size_t i = kHeaderBytes + size_; i < frame.size(); ++i) frame[i] ^= mask[i];
  return frame;
}

// as RNS/Transport.py, Transport.inbound, access code check
std::optional<Bytes> Ifac::strip(ByteView wire) const {
  if (wire.size() <= kHeaderBytes + size_ || (wire[0] & Packet::IFAC_FLAG) == 0) return std::nullopt;
  const ByteView code = wire.subspan(kHeaderBytes, size_);
  const Bytes mask = Cryptography::hkdf(wire.size(), code, key_);

  // Unmasked, without the code and with the flag cleared: the packet the sender signed.
  Bytes raw(wire.size() - size_);
  raw[0] = static_cast<std::uint8_t>((wire[0] ^ mask[0]) & ~Packet::IFAC_FLAG);
  raw[1] = wire[1] ^ mask[1];
  for (std::size_t i = kHeaderBytes + size_; i < wire.size(); ++i) raw[i - size_] = wire[i] ^ mask[i];

  const Bytes expected = signer_.sign(raw);
  if (CRYPTO_memcmp(ByteView(expected).last(size_).data(), code.data(), size_) != 0) return std::nullopt;
  return raw;
}

}  // namespace RNS
