/*
 * Builds and checks the bytes of a link handshake and of a link's control payloads. It covers the
 * link request (two public keys, optionally followed by a three-byte signalling field carrying MTU
 * and mode), the link id hashed from that request, the key derived from an X25519 exchange, the
 * responder's signed proof, RTT, close and identify payloads, and explicit packet proofs. Every
 * function is stateless and works only on its arguments. Builders throw InvalidArgumentError on
 * bad arguments, such as a link id that is not kLinkIdLength bytes. Most checks of received data
 * return std::nullopt or false instead of throwing.
 */
#include "rns/link_crypto.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "proof.h"
#include "rns/crypto/hashes.h"
#include "rns/crypto/hkdf.h"
#include "rns/error.h"
#include "rns/msgpack.h"

namespace RNS::LinkCrypto {

using Cryptography::Ed25519PrivateKey;
using Cryptography::Ed25519PublicKey;
using Cryptography::X25519PrivateKey;
using Cryptography::X25519PublicKey;

namespace {

constexpr std::size_t kSignatureLength = Identity::SIGLENGTH_BYTES;
constexpr std::size_t kLinkIdLength = Identity::TRUNCATED_HASHLENGTH_BYTES;

void require_link_id(ByteView link_id) {
  if (link_id.size() != kLinkIdLength) throw InvalidArgumentError("link id must be 16 bytes");
}

Bytes optional_signalling_bytes(std::optional<Signalling> signalling) {
  return signalling ? signalling_bytes(*signalling) : Bytes{};
}

// Big-endian unsigned integer of 1 to 8 bytes.
std::uint64_t big_endian(ByteView bytes) {
  // Each byte shifts the earlier ones up by eight bits, so {0x01, 0x02, 0x03} gives 0x010203
  // (66051); more than 8 bytes would push the first ones out of the 64-bit result.
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

}  // namespace

Bytes signalling_bytes(const Signalling& signalling) {
  // Only an enabled mode can be encoded, but decode_signalling does not apply this check, so a
  // received mode must be checked by the caller.
  if (!mode_enabled(signalling.mode)) {
    throw InvalidArgumentError("link mode " + std::to_string(signalling.mode) + " is not enabled");
  }
  if (signalling.mtu > MTU_BYTEMASK) {
    throw InvalidArgumentError("link MTU " + std::to_string(signalling.mtu) + " does not fit in 21 bits");
  }
  // The MTU takes the low 21 bits, and the mode, shifted left by five and masked with
  // MODE_BYTEMASK, fills the remaining top bits of the first byte; the three bytes are then
  // written most significant first.
  std::uint32_t value = signalling.mtu | (static_cast<std::uint32_t>(signalling.mode << 5 & MODE_BYTEMASK) << 16);
  return Bytes{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)};
}

Signalling decode_signalling(ByteView bytes) {
  if (bytes.size() != LINK_MTU_SIZE) throw InvalidArgumentError("signalling must be 3 bytes");
  // Reads the reverse of signalling_bytes: the MTU is the whole big-endian value masked to 21
  // bits, and the mode comes from the masked top bits of the first byte.
  return Signalling{static_cast<std::uint32_t>(big_endian(bytes)) & MTU_BYTEMASK,
                    static_cast<std::uint8_t>((bytes[0] & MODE_BYTEMASK) >> 5)};
}

std::size_t mdu_for_mtu(std::size_t mtu) {
  constexpr std::size_t kOverhead =
      Packet::IFAC_MIN_SIZE + Packet::HEADER_MINSIZE + Identity::TOKEN_OVERHEAD;
  constexpr std::size_t kBlock = Identity::AES128_BLOCKSIZE;
  if (mtu < kOverhead + kBlock) {
    throw InvalidArgumentError("link MTU " + std::to_string(mtu) + " leaves no room for data");
  }
  // Takes what the MTU leaves after the fixed IFAC, header and token overhead, rounds it down to
  // whole AES blocks, and subtracts one. For example, with 37 bytes left after overhead and
  // 16-byte blocks, the result is 32 - 1 = 31.
  return (mtu - kOverhead) / kBlock * kBlock - 1;
}

Bytes linkrequest_data(const X25519PublicKey& initiator_pub, const Ed25519PublicKey& initiator_sig_pub,
                       std::optional<Signalling> signalling) {
  return concat(initiator_pub.bytes(), initiator_sig_pub.bytes(), optional_signalling_bytes(signalling));
}

Packet linkrequest_packet(ByteView destination_hash, Bytes data) {
  Packet packet;
  packet.packet_type = Packet::LINKREQUEST;
  packet.destination_type = DestinationType::SINGLE;
  packet.destination_hash.assign(destination_hash.begin(), destination_hash.end());
  packet.data = std::move(data);
  return packet;
}

std::optional<LinkRequest> parse_linkrequest(ByteView data) {
  // Only two sizes are accepted: keys alone, or keys followed by exactly LINK_MTU_SIZE signalling
  // bytes. Any other length yields nullopt, so decode_signalling's size check cannot throw here.
  if (data.size() != ECPUBSIZE && data.size() != ECPUBSIZE + LINK_MTU_SIZE) return std::nullopt;
  std::optional<Signalling> signalling;
  if (data.size() > ECPUBSIZE) signalling = decode_signalling(data.subspan(ECPUBSIZE));
  // The first KEYSIZE bytes are the X25519 key and the next KEYSIZE bytes are the Ed25519 signing
  // key.
  return LinkRequest{X25519PublicKey::from_public_bytes(data.first(KEYSIZE)),
                     Ed25519PublicKey::from_public_bytes(data.subspan(KEYSIZE, KEYSIZE)), signalling};
}

Bytes link_id_from_lr_packet(const Packet& linkrequest) {
  Bytes hashable = linkrequest.get_hashable_part();
  // Drops from the end of the hashable part as many bytes as the request data carries beyond
  // ECPUBSIZE, which is the signalling. The id then depends on the keys and header alone, so
  // requests with and without signalling yield the same kind of id.
  if (linkrequest.data.size() > ECPUBSIZE) hashable.resize(hashable.size() - (linkrequest.data.size() - ECPUBSIZE));
  return Identity::truncated_hash(hashable);
}

Bytes derive_key(const X25519PrivateKey& own, const X25519PublicKey& peer, ByteView link_id,
                 std::uint8_t mode) {
  require_link_id(link_id);
  std::size_t length = 0;
  // AES-256 mode takes the full DERIVED_KEY_LENGTH and AES-128 takes half of it; every other mode
  // throws, so a caller must settle the mode before deriving.
  if (mode == MODE_AES256_CBC) {
    length = DERIVED_KEY_LENGTH;
  } else if (mode == MODE_AES128_CBC) {
    length = DERIVED_KEY_LENGTH / 2;
  } else {
    throw InvalidArgumentError("no key derivation for link mode " + std::to_string(mode));
  }
  // The X25519 shared secret is expanded with HKDF to the chosen length, with the link id as the
  // extra input, so the same key pair yields a different key on each link.
  return Cryptography::hkdf(length, own.exchange(peer), link_id);
}

Bytes lrproof_signed_data(ByteView link_id, const X25519PublicKey& responder_pub,
                          const Ed25519PublicKey& destination_sig_pub, std::optional<Signalling> signalling) {
  require_link_id(link_id);
  return concat(link_id, responder_pub.bytes(), destination_sig_pub.bytes(),
                optional_signalling_bytes(signalling));
}

Bytes lrproof_data(ByteView link_id, const X25519PublicKey& responder_pub,
                   const Ed25519PrivateKey& destination_sig_prv, std::optional<Signalling> signalling) {
  // Signs the link id, the responder's ephemeral key, the destination's signing key and the
  // signalling. The destination key is signed but not sent, because the initiator must already
  // hold it to check the proof.
  Bytes signature = destination_sig_prv.sign(
      lrproof_signed_data(link_id, responder_pub, destination_sig_prv.public_key(), signalling));
  return concat(signature, responder_pub.bytes(), optional_signalling_bytes(signalling));
}

Packet lrproof_packet(ByteView link_id, Bytes proof_data) {
  return link_packet(link_id, Packet::PROOF, Packet::LRPROOF, std::move(proof_data));
}

std::optional<LinkProof> validate_lrproof(ByteView proof_data, ByteView link_id,
                                          const Ed25519PublicKey& destination_sig_pub) {
  if (proof_data.size() != LRPROOF_LENGTH && proof_data.size() != LRPROOF_LENGTH_WITHOUT_SIGNALLING) {
    return std::nullopt;
  }
  // A link id of the wrong size is a rejected proof here, not an exception as in the builders.
  if (link_id.size() != kLinkIdLength) return std::nullopt;
  LinkProof proof{X25519PublicKey::from_public_bytes(proof_data.subspan(kSignatureLength, KEYSIZE)),
                  std::nullopt};
  if (proof_data.size() == LRPROOF_LENGTH) {
    proof.signalling = decode_signalling(proof_data.subspan(kSignatureLength + KEYSIZE));
  }
  // The signed bytes carry the signalling exactly as received.
  ByteView signature = proof_data.first(kSignatureLength);
  // The signed bytes are rebuilt from the received tail, which is empty for a proof without
  // signalling, instead of re-encoding the decoded signalling. A field that decodes the same but
  // is encoded differently therefore still matches the signer's bytes.
  Bytes signed_data = concat(link_id, proof.peer_pub.bytes(), destination_sig_pub.bytes(),
                             proof_data.subspan(kSignatureLength + KEYSIZE));
  if (!destination_sig_pub.verify(signature, signed_data)) return std::nullopt;
  return proof;
}

Packet link_packet(ByteView link_id, std::uint8_t packet_type, std::uint8_t context, Bytes data) {
  require_link_id(link_id);
  Packet packet;
  packet.packet_type = packet_type;
  packet.destination_type = DestinationType::LINK;
  packet.destination_hash.assign(link_id.begin(), link_id.end());
  packet.context = context;
  packet.data = std::move(data);
  return packet;
}

Bytes rtt_plaintext(double rtt_seconds) { return pack(MsgpackValue(rtt_seconds)); }

std::optional<double> parse_rtt(ByteView plaintext) {
  try {
    // Any msgpack number is accepted, because as_float widens integers; non-numbers, trailing
    // bytes and malformed input all raise MsgpackError and become nullopt.
    const double rtt = unpack(plaintext).as_float();
    // NaN and infinities are rejected so that no later arithmetic on the RTT sees them.
    if (!std::isfinite(rtt)) return std::nullopt;
    return rtt;
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

Bytes linkclose_plaintext(ByteView link_id) {
  require_link_id(link_id);
  // The close payload is the link id itself, and is_linkclose_for accepts a plaintext only if it
  // equals that id byte for byte.
  return Bytes(link_id.begin(), link_id.end());
}

bool is_linkclose_for(ByteView plaintext, ByteView link_id) { return equal(plaintext, link_id); }

Bytes identify_plaintext(ByteView link_id, const Identity& identity) {
  require_link_id(link_id);
  const Bytes& public_key = identity.get_public_key();
  // The signature covers the link id followed by the public key, binding the proven identity to
  // this one link so the message cannot be replayed on another.
  return concat(public_key, identity.sign(concat(link_id, public_key)));
}

std::optional<Identity> validate_identify(ByteView plaintext, ByteView link_id) {
  // Input of any other length is rejected before the identity is built from the key bytes.
  if (plaintext.size() != Identity::KEYSIZE_BYTES + kSignatureLength) return std::nullopt;
  ByteView public_key = plaintext.first(Identity::KEYSIZE_BYTES);
  Identity identity = Identity::from_public_key(public_key);
  if (!identity.validate(plaintext.subspan(Identity::KEYSIZE_BYTES), concat(link_id, public_key))) {
    return std::nullopt;
  }
  return identity;
}

Bytes packet_proof_data(ByteView packet_hash, const Ed25519PrivateKey& signer) {
  // Builds the form that validate_packet_proof checks through PacketProof::validate_explicit.
  return PacketProof::build(packet_hash, signer, true);
}

bool validate_packet_proof(ByteView proof_data, ByteView packet_hash, const Ed25519PublicKey& signer) {
  return PacketProof::validate_explicit(proof_data, packet_hash, signer);
}

}  // namespace RNS::LinkCrypto
