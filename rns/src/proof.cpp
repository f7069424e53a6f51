/*
 * Builds and checks proofs of delivery. A proof is an Ed25519 signature over a 32-byte packet
 * hash, sent alone or after that hash. packet_for wraps a proof in a PROOF packet addressed to the
 * first 16 bytes of the proved hash.
 */
#include "proof.h"

#include <stdexcept>

#include "rns/error.h"

namespace RNS::PacketProof {

namespace {

constexpr std::size_t kHashLength = 32;

void require_hash(ByteView packet_hash) {
  if (packet_hash.size() != kHashLength) {
    throw InvalidArgumentError("a proof covers a 32-byte packet hash");
  }
}

}  // namespace

Bytes build(ByteView packet_hash, const Cryptography::Ed25519PrivateKey& signer,
            bool explicit_proof) {
  require_hash(packet_hash);
  Bytes signature = signer.sign(packet_hash);
  // The explicit form puts the hash before the signature, so the receiver can see which packet it
  // proves.
  return explicit_proof ? concat(packet_hash, signature) : signature;
}

bool validate_explicit(ByteView proof_data, ByteView packet_hash,
                       const Cryptography::Ed25519PublicKey& signer) {
  // Checks the length first, then that the proof names this hash, and verifies the signature over
  // packet_hash only after both pass.
  return proof_data.size() == EXPL_LENGTH &&
         equal(proof_data.first(kHashLength), packet_hash) &&
         signer.verify(proof_data.subspan(kHashLength), packet_hash);
}

bool validate(ByteView proof_data, ByteView packet_hash,
              const Cryptography::Ed25519PublicKey& signer) {
  // A proof of IMPL_LENGTH bytes is treated as implicit; any other length must pass the explicit
  // check.
  if (proof_data.size() == IMPL_LENGTH) return signer.verify(proof_data, packet_hash);
  return validate_explicit(proof_data, packet_hash, signer);
}

Packet packet_for(ByteView packet_hash, Bytes proof_data) {
  require_hash(packet_hash);
  Packet packet;
  packet.packet_type = Packet::PROOF;
  packet.destination_type = DestinationType::SINGLE;
  packet.destination_hash.assign(packet_hash.begin(), packet_hash.begin() + Packet::ADDRESS_LENGTH);
  packet.context = Packet::NONE;
  packet.data = std::move(proof_data);
  return packet;
}

}  // namespace RNS::PacketProof
