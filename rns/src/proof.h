#pragma once

#include <cstddef>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/packet.h"

namespace RNS::PacketProof {

// Proofs of delivery (RNS/Packet.py, PacketReceipt): a signature over the proved packet's full
// hash, either alone (implicit, the default for SINGLE destinations) or after that hash
// (explicit, always used on links).
inline constexpr std::size_t IMPL_LENGTH = 64;
inline constexpr std::size_t EXPL_LENGTH = 32 + 64;

// The proof payload for a 32-byte packet hash; throws std::invalid_argument for another length.
Bytes build(ByteView packet_hash, const Cryptography::Ed25519PrivateKey& signer,
            bool explicit_proof);

// Whether proof_data proves packet_hash under signer's key. Accepts both forms, told apart by
// length as the reference does; an explicit proof must name this hash.
bool validate(ByteView proof_data, ByteView packet_hash, const Cryptography::Ed25519PublicKey& signer);

// Only the explicit form, as proofs on links are read (PacketReceipt.validate_link_proof).
bool validate_explicit(ByteView proof_data, ByteView packet_hash,
                       const Cryptography::Ed25519PublicKey& signer);

// The PROOF packet for a proved packet to a SINGLE destination: addressed to the first 16
// bytes of the proved packet's hash, context NONE, payload not encrypted.
Packet packet_for(ByteView packet_hash, Bytes proof_data);

}  // namespace RNS::PacketProof
