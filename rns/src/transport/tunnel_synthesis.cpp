/*
 * Builds and checks the tunnel synthesis. Building signs the public key, interface hash and a
 * fresh random hash with the transport identity. Checking rejects any wrong length or bad
 * signature before deriving the tunnel id.
 */
#include "transport/tunnel_synthesis.h"

namespace RNS::transport {

Hash32 interface_hash(const std::string& display_name) {
  return to_hash32(Identity::full_hash(as_bytes(display_name)));
}

Bytes build_tunnel_synthesis(const Identity& transport_identity, const Hash32& interface_hash) {
  Bytes signed_part = concat(transport_identity.get_public_key(), interface_hash, Identity::get_random_hash());
  Bytes signature = transport_identity.sign(signed_part);
  return concat(signed_part, signature);
}

std::optional<Hash32> verify_tunnel_synthesis(ByteView data) {
  if (data.size() != TUNNEL_SYNTHESIS_LENGTH) return std::nullopt;
  const std::size_t signed_length = TUNNEL_SYNTHESIS_LENGTH - Identity::SIGLENGTH_BYTES;
  const ByteView public_key = data.first(Identity::KEYSIZE_BYTES);
  const Identity sender = Identity::from_public_key(public_key);
  if (!sender.validate(data.subspan(signed_length), data.first(signed_length))) return std::nullopt;
  // The random hash and signature are left out of the id, so every synthesis from one key over one
  // interface hash names the same tunnel.
  return to_hash32(Identity::full_hash(data.first(Identity::KEYSIZE_BYTES + Identity::HASHLENGTH_BYTES)));
}

}  // namespace RNS::transport
