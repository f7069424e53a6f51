#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/x25519.h"
#include "rns/identity.h"
#include "rns/packet.h"

// The pure parts of a link (RNS/Link.py): handshake payloads, key derivation and the codecs of
// link packets. No state, no clock, no I/O: a Link object drives these.
//
//   initiator                                        responder
//   LINKREQUEST: X25519 pub || Ed25519 pub || signalling(3)  ->
//                            <-  LRPROOF: signature || X25519 pub || signalling(3)
//   LRRTT (encrypted msgpack float64)                         ->
//
// link id = truncated hash of the LINKREQUEST's hashable part without the signalling bytes;
// both ends derive HKDF(64, X25519 shared secret, salt = link id) as the link's Token key.
namespace RNS::LinkCrypto {

inline constexpr std::size_t ECPUBSIZE = 64;      // X25519 + Ed25519 public keys in a LINKREQUEST
inline constexpr std::size_t KEYSIZE = 32;        // one of those keys
inline constexpr std::size_t LINK_MTU_SIZE = 3;   // signalling bytes
inline constexpr std::uint32_t MTU_BYTEMASK = 0x1FFFFF;
inline constexpr std::uint8_t MODE_BYTEMASK = 0xE0;
inline constexpr std::size_t DERIVED_KEY_LENGTH = 64;

// Link modes; the reference enables AES-256-CBC only.
inline constexpr std::uint8_t MODE_AES128_CBC = 0x00;
inline constexpr std::uint8_t MODE_AES256_CBC = 0x01;
inline constexpr std::uint8_t MODE_AES256_GCM = 0x02;
inline constexpr std::uint8_t MODE_OTP_RESERVED = 0x03;
inline constexpr std::uint8_t MODE_DEFAULT = MODE_AES256_CBC;
constexpr bool mode_enabled(std::uint8_t mode) { return mode == MODE_AES256_CBC; }

// LRPROOF payload lengths, with and without signalling bytes.
inline constexpr std::size_t LRPROOF_LENGTH = Identity::SIGLENGTH_BYTES + KEYSIZE + LINK_MTU_SIZE;
inline constexpr std::size_t LRPROOF_LENGTH_WITHOUT_SIGNALLING = Identity::SIGLENGTH_BYTES + KEYSIZE;

// Keepalive payloads (context KEEPALIVE, not encrypted).
inline constexpr std::uint8_t KEEPALIVE_REQUEST = 0xFF;   // from the initiator
inline constexpr std::uint8_t KEEPALIVE_RESPONSE = 0xFE;  // the responder's answer

// The MTU a link assumes when the other side signalled none.
inline constexpr std::uint32_t DEFAULT_MTU = Packet::MTU;

struct Signalling {
  std::uint32_t mtu = DEFAULT_MTU;
  std::uint8_t mode = MODE_DEFAULT;
  bool operator==(const Signalling&) const = default;
};

// 24-bit big-endian (mtu & 0x1FFFFF) | (mode << 21) (Link.signalling_bytes). Throws
// std::invalid_argument for a mode that is not enabled or an MTU beyond 21 bits.
Bytes signalling_bytes(const Signalling& signalling);
// Any 3 bytes decode; throws std::invalid_argument for another length.
Signalling decode_signalling(ByteView bytes);

// Largest plaintext of one link DATA packet at this link MTU (Link.update_mdu):
// floor((mtu - 1 - 19 - 48) / 16) * 16 - 1. Throws std::invalid_argument for an MTU too small
// to carry any payload.
std::size_t mdu_for_mtu(std::size_t mtu);

// --- LINKREQUEST -----------------------------------------------------------------------------

Bytes linkrequest_data(const Cryptography::X25519PublicKey& initiator_pub,
                       const Cryptography::Ed25519PublicKey& initiator_sig_pub,
                       std::optional<Signalling> signalling);
// LINKREQUEST to a SINGLE destination, HEADER_1, context NONE, payload not encrypted.
Packet linkrequest_packet(ByteView destination_hash, Bytes data);

struct LinkRequest {
  Cryptography::X25519PublicKey peer_pub;
  Cryptography::Ed25519PublicKey peer_sig_pub;
  std::optional<Signalling> signalling;  // absent in 64-byte requests: MTU 500, default mode
};
// Empty unless the payload is 64 or 67 bytes (Link.validate_request).
std::optional<LinkRequest> parse_linkrequest(ByteView data);

// Truncated hash of the request's hashable part without its signalling bytes, so it survives
// transport nodes rewriting or stripping them (Link.link_id_from_lr_packet).
Bytes link_id_from_lr_packet(const Packet& linkrequest);

// --- Key derivation ----------------------------------------------------------------------------

// HKDF-SHA256 over the X25519 shared secret with the link id as salt: 64 bytes for AES-256-CBC,
// 32 for AES-128-CBC (Link.handshake). Throws std::invalid_argument for other modes and
// std::runtime_error when the exchange fails (a low-order peer key).
Bytes derive_key(const Cryptography::X25519PrivateKey& own, const Cryptography::X25519PublicKey& peer,
                 ByteView link_id, std::uint8_t mode = MODE_DEFAULT);

// --- LRPROOF -----------------------------------------------------------------------------------

// link id || responder X25519 pub || destination Ed25519 pub || signalling (if any).
Bytes lrproof_signed_data(ByteView link_id, const Cryptography::X25519PublicKey& responder_pub,
                          const Cryptography::Ed25519PublicKey& destination_sig_pub,
                          std::optional<Signalling> signalling);
// signature || responder X25519 pub || signalling, signed with the destination identity's
// Ed25519 key (Link.prove).
Bytes lrproof_data(ByteView link_id, const Cryptography::X25519PublicKey& responder_pub,
                   const Cryptography::Ed25519PrivateKey& destination_sig_prv,
                   std::optional<Signalling> signalling);
// PROOF addressed to the link id, context LRPROOF (typed LINK), not encrypted.
Packet lrproof_packet(ByteView link_id, Bytes proof_data);

struct LinkProof {
  Cryptography::X25519PublicKey peer_pub;
  std::optional<Signalling> signalling;  // absent in 96-byte proofs: MTU 500, default mode
};
// Empty unless the payload is 96 or 99 bytes and its signature verifies under the destination
// identity's key (Link.validate_proof). The caller still compares the signalled mode with its
// own: the reference closes the link on a mismatch.
std::optional<LinkProof> validate_lrproof(ByteView proof_data, ByteView link_id,
                                          const Cryptography::Ed25519PublicKey& destination_sig_pub);

// --- Link packets -------------------------------------------------------------------------------

// A packet on a link: HEADER_1 to the link id, DATA (flags 0x0C) or PROOF (flags 0x0F). The
// caller encrypts data first where the context asks for it.
Packet link_packet(ByteView link_id, std::uint8_t packet_type, std::uint8_t context, Bytes data);

// LRRTT plaintext: the RTT in seconds as a msgpack float64 (0xCB, big-endian IEEE double).
Bytes rtt_plaintext(double rtt_seconds);
// Accepts any msgpack number (float64, float32, integers) filling the plaintext exactly, as the
// reference's decoder does; empty otherwise or when the value is not finite.
std::optional<double> parse_rtt(ByteView plaintext);

// LINKCLOSE plaintext: the link id itself. A close counts only when it decrypts to the link id.
Bytes linkclose_plaintext(ByteView link_id);
bool is_linkclose_for(ByteView plaintext, ByteView link_id);

// LINKIDENTIFY plaintext: identity public key (64) || signature over link id || public key.
Bytes identify_plaintext(ByteView link_id, const Identity& identity);
// The identity it proves, or empty when the length or signature is wrong.
std::optional<Identity> validate_identify(ByteView plaintext, ByteView link_id);

// Proof of a packet received on a link: always explicit (packet hash || signature). The
// responder signs with the destination identity's key, the initiator with the ephemeral Ed25519
// key of its request.
Bytes packet_proof_data(ByteView packet_hash, const Cryptography::Ed25519PrivateKey& signer);
bool validate_packet_proof(ByteView proof_data, ByteView packet_hash,
                           const Cryptography::Ed25519PublicKey& signer);

}  // namespace RNS::LinkCrypto
