/*
 * An Identity pairs an X25519 key for encryption with an Ed25519 key for signing, held in one
 * immutable Keys block that every copy shares. Its 64-byte key forms are the X25519 half followed
 * by the Ed25519 half, and its hash is a truncated SHA-256 of the public form. Encryption makes an
 * ephemeral X25519 key, derives a token key by HKDF salted with the identity hash, and prefixes
 * the ephemeral public key. Decryption reverses this, trying any given ratchet keys before the
 * identity's own.
 */
#include "rns/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "rns/crypto/hashes.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/random.h"
#include "rns/crypto/token.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

using Cryptography::Ed25519PrivateKey;
using Cryptography::Ed25519PublicKey;
using Cryptography::X25519PrivateKey;
using Cryptography::X25519PublicKey;

// Derived fields are computed once from the two public keys; prv and sig_prv are either both set
// or both empty, as every factory below makes them.
struct Identity::Keys {
  std::optional<X25519PrivateKey> prv;
  std::optional<Ed25519PrivateKey> sig_prv;
  X25519PublicKey pub;
  Ed25519PublicKey sig_pub;
  Bytes public_key;
  Bytes hash;
  std::string hexhash;

  Keys(std::optional<X25519PrivateKey> prv_key, std::optional<Ed25519PrivateKey> sig_prv_key,
       X25519PublicKey pub_key, Ed25519PublicKey sig_pub_key)
      : prv(std::move(prv_key)),
        sig_prv(std::move(sig_prv_key)),
        pub(pub_key),
        sig_pub(std::move(sig_pub_key)),
        public_key(concat(pub.bytes(), sig_pub.bytes())),
        hash(truncated_hash(public_key)),
        hexhash(hexrep(hash)) {}
};

namespace {

constexpr std::size_t kHalfKey = Identity::KEYSIZE_BYTES / 2;

// Decrypts token (IV || ciphertext || HMAC) with the key derived from one X25519 exchange.
std::optional<Bytes> decrypt_with(const X25519PrivateKey& key, const X25519PublicKey& ephemeral,
                                  ByteView salt, ByteView token) {
  Bytes shared;
  try {
    shared = key.exchange(ephemeral);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // a low-order ephemeral key: undecryptable, like a bad HMAC
  }
  // A wrong key is not noticed by the exchange itself; the token's decryption is left to reject
  // it.
  Cryptography::Token cipher(Cryptography::hkdf(Identity::DERIVED_KEY_LENGTH, shared, salt));
  return cipher.decrypt(token);
}

}  // namespace

Identity::Identity(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}

Identity Identity::with_private_keys(X25519PrivateKey prv, Ed25519PrivateKey sig_prv) {
  X25519PublicKey pub = prv.public_key();
  Ed25519PublicKey sig_pub = sig_prv.public_key();
  return Identity(
      std::make_shared<const Keys>(std::move(prv), std::move(sig_prv), pub, std::move(sig_pub)));
}

// The default constructor always makes a new identity with fresh private keys.
Identity::Identity()
    : Identity(with_private_keys(X25519PrivateKey::generate(), Ed25519PrivateKey::generate())) {}

Identity Identity::from_bytes(ByteView private_key) {
  if (private_key.size() != KEYSIZE_BYTES) {
    throw InvalidArgumentError("identity private key must be 64 bytes, got " +
                                std::to_string(private_key.size()));
  }
  // The first 32 bytes are the X25519 scalar, and the rest is the Ed25519 private key.
  return with_private_keys(X25519PrivateKey::from_private_bytes(private_key.first(kHalfKey)),
                           Ed25519PrivateKey::from_private_bytes(private_key.subspan(kHalfKey)));
}

Identity Identity::from_public_key(ByteView public_key) {
  if (public_key.size() != KEYSIZE_BYTES) {
    throw InvalidArgumentError("identity public key must be 64 bytes, got " +
                                std::to_string(public_key.size()));
  }
  return Identity(std::make_shared<const Keys>(
      std::nullopt, std::nullopt, X25519PublicKey::from_public_bytes(public_key.first(kHalfKey)),
      Ed25519PublicKey::from_public_bytes(public_key.subspan(kHalfKey))));
}

std::optional<Identity> Identity::from_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte more than a key, to notice a file that is too long.
  std::array<char, KEYSIZE_BYTES + 1> buffer;
  file.read(buffer.data(), buffer.size());
  // A short read, or a full buffer from a file that is too long, both count as unreadable and give
  // nullopt.
  if (file.bad() || static_cast<std::size_t>(file.gcount()) != KEYSIZE_BYTES) return std::nullopt;
  return from_bytes(as_bytes(std::string_view(buffer.data(), KEYSIZE_BYTES)));
}

bool Identity::to_file(const std::string& path) const {
  // get_private_key throws before any temporary file is made when this identity has no private
  // key.
  Bytes key = get_private_key();
  // Writing to a sibling temporary and then renaming it over path means path holds either the old
  // key or the whole new one.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) {
    log("Could not write identity to " + path + ": " + std::strerror(errno), LOG_ERROR);
    return false;
  }
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd) == 0;
  // Saved before close, so close's errno cannot replace the write or fsync error.
  int saved_errno = errno;
  written = ::close(fd) == 0 && written;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  // A saved value of zero means the failure came from close or rename, so their errno is used
  // instead.
  if (saved_errno == 0) saved_errno = errno;
  std::remove(temporary.c_str());
  log("Could not write identity to " + path + ": " + std::strerror(saved_errno), LOG_ERROR);
  return false;
}

bool Identity::has_private_key() const { return keys_->prv.has_value(); }

Bytes Identity::get_private_key() const { return concat(prv().private_bytes(), sig_prv().private_bytes()); }

const Bytes& Identity::get_public_key() const { return keys_->public_key; }

const Bytes& Identity::hash() const { return keys_->hash; }

const std::string& Identity::hexhash() const { return keys_->hexhash; }

const X25519PublicKey& Identity::pub() const { return keys_->pub; }

const Ed25519PublicKey& Identity::sig_pub() const { return keys_->sig_pub; }

const X25519PrivateKey& Identity::prv() const {
  if (!keys_->prv) throw StateError("identity " + hexhash() + " holds no private key");
  return *keys_->prv;
}

const Ed25519PrivateKey& Identity::sig_prv() const {
  if (!keys_->sig_prv) throw StateError("identity " + hexhash() + " holds no private key");
  return *keys_->sig_prv;
}

Bytes Identity::sign(ByteView message) const { return sig_prv().sign(message); }

bool Identity::validate(ByteView signature, ByteView message) const {
  return keys_->sig_pub.verify(signature, message);
}

Bytes Identity::encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public) const {
  std::array<std::uint8_t, Cryptography::Token::IV_LENGTH> iv;
  Cryptography::random_fill(iv);
  return encrypt(plaintext, ratchet_public, X25519PrivateKey::generate(), iv);
}

Bytes Identity::encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public,
                        const X25519PrivateKey& ephemeral, ByteView iv) const {
  // A ratchet key, when given, replaces the identity's own key as the target; the salt is the
  // identity hash either way.
  X25519PublicKey target =
      ratchet_public ? X25519PublicKey::from_public_bytes(*ratchet_public) : keys_->pub;
  Bytes key = Cryptography::hkdf(DERIVED_KEY_LENGTH, ephemeral.exchange(target), hash());
  Bytes token = Cryptography::Token(key).encrypt(plaintext, iv);
  // The output is the 32-byte ephemeral public key followed by the token.
  return concat(ephemeral.public_key().bytes(), token);
}

std::optional<Bytes> Identity::decrypt(ByteView token,
                                       std::span<const X25519PrivateKey> ratchets,
                                       bool enforce_ratchets, Bytes* ratchet_id_receiver) const {
  // This is called first, so an identity without a private key throws even when a ratchet could
  // have decrypted.
  const X25519PrivateKey& own_key = prv();
  // A token of 32 bytes or fewer holds no ciphertext after the ephemeral key.
  if (token.size() <= X25519PublicKey::LENGTH) return std::nullopt;
  auto ephemeral = X25519PublicKey::from_public_bytes(token.first(X25519PublicKey::LENGTH));
  ByteView ciphertext = token.subspan(X25519PublicKey::LENGTH);

  for (const auto& ratchet : ratchets) {
    if (auto plaintext = decrypt_with(ratchet, ephemeral, hash(), ciphertext)) {
      if (ratchet_id_receiver != nullptr) {
        *ratchet_id_receiver = get_ratchet_id(ratchet.public_key().bytes());
      }
      return plaintext;
    }
  }
  // With enforcement, a packet that was not encrypted to a ratchet is dropped instead of falling
  // back to the identity key.
  if (enforce_ratchets) return std::nullopt;
  return decrypt_with(own_key, ephemeral, hash(), ciphertext);
}

Bytes Identity::full_hash(ByteView data) { return Cryptography::sha256(data); }

Bytes Identity::truncated_hash(ByteView data) {
  Bytes digest = Cryptography::sha256(data);
  digest.resize(TRUNCATED_HASHLENGTH_BYTES);
  return digest;
}

// Hashing random bytes gives a random value of the truncated hash length.
Bytes Identity::get_random_hash() {
  return truncated_hash(Cryptography::random_bytes(TRUNCATED_HASHLENGTH_BYTES));
}

Bytes Identity::get_ratchet_id(ByteView ratchet_public) {
  Bytes digest = Cryptography::sha256(ratchet_public);
  digest.resize(RATCHET_ID_LENGTH_BYTES);
  return digest;
}

}  // namespace RNS
