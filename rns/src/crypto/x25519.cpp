#include "rns/crypto/x25519.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/openssl.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

X25519PublicKey X25519PublicKey::from_public_bytes(ByteView data) {
  if (data.size() != LENGTH) throw InvalidArgumentError("X25519 public key must be 32 bytes");
  X25519PublicKey key;
  std::copy(data.begin(), data.end(), key.key_.begin());
  return key;
}

struct X25519PrivateKey::Impl {
  PkeyPtr key;
  X25519PublicKey public_key;
};

X25519PrivateKey::X25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}


X25519PrivateKey X25519PrivateKey::generate() {
  PkeyPtr key = generate_key("X25519");
  auto public_key = X25519PublicKey::from_public_bytes(raw_public_bytes(key.get()));
  return X25519PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), public_key}));
}

X25519PrivateKey X25519PrivateKey::from_private_bytes(ByteView data) {
  PkeyPtr key = raw_private_key(EVP_PKEY_X25519, data, "X25519 private key");
  auto public_key = X25519PublicKey::from_public_bytes(raw_public_bytes(key.get()));
  return X25519PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), public_key}));
}

Bytes X25519PrivateKey::private_bytes() const { return raw_private_bytes(impl_->key.get()); }

const X25519PublicKey& X25519PrivateKey::public_key() const { return impl_->public_key; }

Bytes X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  PkeyPtr peer_key = raw_public_key(EVP_PKEY_X25519, peer.bytes(), "X25519 public key");
  auto context = owned<PkeyCtxPtr>(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr),
                                   "EVP_PKEY_CTX_new");
  check(EVP_PKEY_derive_init(context.get()), "X25519 derive init");
  check(EVP_PKEY_derive_set_peer(context.get(), peer_key.get()), "X25519 set peer");
  Bytes shared(32);
  std::size_t length = shared.size();
  // OpenSSL refuses an all-zero shared secret here, as the reference does on receive.
  check(EVP_PKEY_derive(context.get(), shared.data(), &length), "X25519 exchange");
  return shared;
}

}  // namespace RNS::Cryptography
