#include "rns/crypto/ed25519.h"

#include <stdexcept>

#include <openssl/err.h>

#include "crypto/openssl.h"

namespace RNS::Cryptography {

using namespace detail;

struct Ed25519PublicKey::Impl {
  PkeyPtr key;
  Bytes bytes;
};

struct Ed25519PrivateKey::Impl {
  PkeyPtr key;
  Ed25519PublicKey public_key;
};

Ed25519PublicKey::Ed25519PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Ed25519PublicKey Ed25519PublicKey::from_public_bytes(ByteView data) {
  PkeyPtr key = raw_public_key(EVP_PKEY_ED25519, data, "Ed25519 public key");
  return Ed25519PublicKey(
      std::make_shared<const Impl>(Impl{std::move(key), Bytes(data.begin(), data.end())}));
}

Bytes Ed25519PublicKey::public_bytes() const { return impl_->bytes; }

ByteView Ed25519PublicKey::bytes() const { return impl_->bytes; }

bool Ed25519PublicKey::verify(ByteView signature, ByteView message) const {
  if (signature.size() != SIGNATURE_LENGTH) return false;
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return false;
  bool valid =
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, impl_->key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                       message.size()) == 1;
  // A failed verification leaves an error on the queue; it is an answer, not an error.
  if (!valid) ERR_clear_error();
  return valid;
}

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {
Ed25519PublicKey public_key_of(const EVP_PKEY* key) {
  return Ed25519PublicKey::from_public_bytes(raw_public_bytes(key));
}
}  // namespace

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  PkeyPtr key = generate_key("ED25519");
  Ed25519PublicKey public_key = public_key_of(key.get());
  return Ed25519PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), public_key}));
}

Ed25519PrivateKey Ed25519PrivateKey::from_private_bytes(ByteView seed) {
  PkeyPtr key = raw_private_key(EVP_PKEY_ED25519, seed, "Ed25519 private key");
  Ed25519PublicKey public_key = public_key_of(key.get());
  return Ed25519PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), public_key}));
}

Bytes Ed25519PrivateKey::private_bytes() const { return raw_private_bytes(impl_->key.get()); }

const Ed25519PublicKey& Ed25519PrivateKey::public_key() const { return impl_->public_key; }

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  auto context = owned<MdCtxPtr>(EVP_MD_CTX_new(), "EVP_MD_CTX_new");
  check(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, impl_->key.get()),
        "Ed25519 sign init");
  Bytes signature(Ed25519PublicKey::SIGNATURE_LENGTH);
  std::size_t length = signature.size();
  check(EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()),
        "Ed25519 sign");
  return signature;
}

}  // namespace RNS::Cryptography
