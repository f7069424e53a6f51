#pragma once

#include <optional>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/identity.h"

// The payload a node sends to rnstransport.tunnel.synthesize on an interface that just connected,
// so the node at the other end can give back the paths it learned through this interface before
// either side restarted (as RNS/Transport.py, synthesize_tunnel and tunnel_synthesize_handler):
//   public key (64) | interface hash (32) | random hash (16) | signature (64)
// signed over everything before the signature. The tunnel id is SHA-256(public key ||
// interface hash): the same node over the same interface names the same tunnel.
namespace RNS::transport {

inline constexpr std::size_t TUNNEL_SYNTHESIS_LENGTH = Identity::KEYSIZE_BYTES + Identity::HASHLENGTH_BYTES +
                                                       Identity::TRUNCATED_HASHLENGTH_BYTES + Identity::SIGLENGTH_BYTES;

// SHA-256 of the interface's display name, as the reference's Interface.get_hash.
Hash32 interface_hash(const std::string& display_name);

Bytes build_tunnel_synthesis(const Identity& transport_identity, const Hash32& interface_hash);

// The tunnel id a synthesis names, when it has the right length and a valid signature.
std::optional<Hash32> verify_tunnel_synthesis(ByteView data);

}  // namespace RNS::transport
