#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/x25519.h"

namespace RNS {

class Reticulum;

// A Reticulum identity (RNS/Identity.py): an X25519 key for encryption and an Ed25519 key for
// signatures. The 64-byte key blobs put X25519 first, Ed25519 second, for the private and the
// public key alike. A value type: copies are cheap and share the key material.
class Identity {
 public:
  // Sizes under the reference's names and with its values; the reference gives these in bits.
  static constexpr std::size_t KEYSIZE = 256 * 2;           // bits: X25519 + Ed25519 blob
  static constexpr std::size_t RATCHETSIZE = 256;           // bits: X25519 ratchet key
  static constexpr std::size_t HASHLENGTH = 256;            // bits: SHA-256
  static constexpr std::size_t SIGLENGTH = KEYSIZE;         // bits: Ed25519 signature
  static constexpr std::size_t NAME_HASH_LENGTH = 80;       // bits
  static constexpr std::size_t TRUNCATED_HASHLENGTH = 128;  // bits
  // The reference gives these two in bytes.
  static constexpr std::size_t TOKEN_OVERHEAD = 48;      // bytes: Token IV + HMAC
  static constexpr std::size_t DERIVED_KEY_LENGTH = 64;  // bytes: HKDF output for SINGLE packets
  static constexpr std::size_t AES128_BLOCKSIZE = 16;    // bytes

  // The bit sizes above, in bytes.
  static constexpr std::size_t KEYSIZE_BYTES = KEYSIZE / 8;
  static constexpr std::size_t RATCHETSIZE_BYTES = RATCHETSIZE / 8;
  static constexpr std::size_t HASHLENGTH_BYTES = HASHLENGTH / 8;
  static constexpr std::size_t SIGLENGTH_BYTES = SIGLENGTH / 8;
  static constexpr std::size_t NAME_HASH_LENGTH_BYTES = NAME_HASH_LENGTH / 8;
  static constexpr std::size_t TRUNCATED_HASHLENGTH_BYTES = TRUNCATED_HASHLENGTH / 8;
  // Ratchet ids are the first 10 bytes of SHA-256 of the ratchet public key.
  static constexpr std::size_t RATCHET_ID_LENGTH_BYTES = NAME_HASH_LENGTH_BYTES;

  // A new identity with fresh keys.
  Identity();

  // From the 64-byte private key (X25519 private || Ed25519 seed); throws std::invalid_argument
  // for any other length.
  static Identity from_bytes(ByteView private_key);
  // The reference's identity file: the raw 64-byte private key. Empty when the file cannot be
  // read or does not hold exactly 64 bytes.
  static std::optional<Identity> from_file(const std::string& path);
  // A public-only identity from the 64-byte public key; throws std::invalid_argument for any
  // other length.
  static Identity from_public_key(ByteView public_key);

  // Writes the 64 raw private key bytes with mode 0600, atomically (temporary file, then
  // rename). False, with a log line, when it fails; throws std::logic_error for a public-only
  // identity.
  bool to_file(const std::string& path) const;

  bool has_private_key() const;
  // Throws std::logic_error for a public-only identity.
  Bytes get_private_key() const;
  const Bytes& get_public_key() const;

  // SHA-256(public key)[:16], and its lowercase hex form.
  const Bytes& hash() const;
  const std::string& hexhash() const;

  // The reference's key attributes. The private ones throw std::logic_error when absent.
  const Cryptography::X25519PublicKey& pub() const;
  const Cryptography::Ed25519PublicKey& sig_pub() const;
  const Cryptography::X25519PrivateKey& prv() const;
  const Cryptography::Ed25519PrivateKey& sig_prv() const;

  // Ed25519 signature; throws std::logic_error for a public-only identity.
  Bytes sign(ByteView message) const;
  // Never throws for a bad signature.
  bool validate(ByteView signature, ByteView message) const;

  // Encryption to this identity, as for DATA to a SINGLE destination:
  //   ephemeral X25519 public (32) || Token(HKDF(64, X25519(ephemeral, target), salt = hash()))
  // where target is the ratchet public key when one is given, else this identity's X25519 key.
  // Throws std::invalid_argument for a ratchet key that is not 32 bytes.
  Bytes encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public = std::nullopt) const;
  // The same with a fixed ephemeral key and IV, so known ciphertexts can be reproduced.
  Bytes encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public,
                const Cryptography::X25519PrivateKey& ephemeral, ByteView iv) const;

  // Decrypts what encrypt produced. Each ratchet private key is tried first, in order; then,
  // unless ratchets are enforced, the identity's own key. Empty when nothing decrypts it. When a
  // ratchet worked and ratchet_id_receiver is given, it receives that ratchet's id.
  // Throws std::logic_error for a public-only identity.
  std::optional<Bytes> decrypt(ByteView token,
                               std::span<const Cryptography::X25519PrivateKey> ratchets = {},
                               bool enforce_ratchets = false,
                               Bytes* ratchet_id_receiver = nullptr) const;

  // The identity announced for a destination hash (or registered on the stack itself), as the
  // stack learned it; empty when unknown. Acts on the default stack unless one is given.
  static std::optional<Identity> recall(ByteView destination_hash);
  static std::optional<Identity> recall(Reticulum& stack, ByteView destination_hash);
  // The app data of the last announce heard for a destination.
  static std::optional<Bytes> recall_app_data(ByteView destination_hash);
  static std::optional<Bytes> recall_app_data(Reticulum& stack, ByteView destination_hash);

  // SHA-256, its first 16 bytes, and a truncated hash of 16 random bytes.
  static Bytes full_hash(ByteView data);
  static Bytes truncated_hash(ByteView data);
  static Bytes get_random_hash();
  // SHA-256(ratchet public key)[:10].
  static Bytes get_ratchet_id(ByteView ratchet_public);

 private:
  struct Keys;
  explicit Identity(std::shared_ptr<const Keys> keys);
  static Identity with_private_keys(Cryptography::X25519PrivateKey prv,
                                    Cryptography::Ed25519PrivateKey sig_prv);
  std::shared_ptr<const Keys> keys_;
};

}  // namespace RNS
