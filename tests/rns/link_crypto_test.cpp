/*
 * Tests the link codecs against the reference vectors in link.json: signalling bytes, the
 * three-packet handshake seen from both ends, encrypted link packets, explicit proofs, request and
 * response packets, and RTT and request parsing on malformed input. initiator_of rebuilds the
 * initiator's request from the vector's private keys and checks it packs to the vector's exact
 * bytes. The responder half then runs inline in each test. expect_initiator_completes closes the
 * handshake by validating the proof, deriving the key and checking the RTT packet. Encryption uses
 * the vector's IV, so each result can be compared byte for byte with the reference's packet.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rns/crypto/token.h"
#include "rns/link_crypto.h"
#include "support/packet_header.h"
#include "support/vector_identities.h"
#include "support/vectors.h"

using namespace RNS;
using namespace RNS::LinkCrypto;
using Cryptography::Ed25519PrivateKey;
using Cryptography::Token;
using Cryptography::X25519PrivateKey;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::expect_header_matches;
using testing_support::hex_field;
using testing_support::vector_identity;

namespace {

// Only some vectors carry decoded header fields, so the check is skipped for those that do not.
void expect_header_if_present(const nlohmann::json& c, const std::string& raw_field, const std::string& header_field) {
  if (c.contains(header_field)) expect_header_matches(hex_field(c, raw_field), c.at(header_field));
}

// The initiator's half of a handshake: its keys, its request and the link id.
struct Initiator {
  // The X25519 key for the key exchange; sig_prv is the Ed25519 key whose public half goes in the
  // request.
  X25519PrivateKey prv;
  Ed25519PrivateKey sig_prv;
  Packet request;
  Bytes link_id;
};

// Rebuilding from the private keys and matching the vector's raw bytes shows our request encoding
// is identical; the destination hash is taken from the vector's packet.
Initiator initiator_of(const nlohmann::json& c, std::optional<Signalling> signalling) {
  auto prv = X25519PrivateKey::from_private_bytes(hex_field(c, "initiator_x25519_private_hex"));
  auto sig_prv = Ed25519PrivateKey::from_private_bytes(hex_field(c, "initiator_ed25519_seed_hex"));
  Bytes raw = hex_field(c, "linkrequest_raw_hex");
  Bytes destination = Packet::unpack(raw)->destination_hash;
  // The Signalling passed in decides whether signalling bytes are appended to the request data.
  Packet request = linkrequest_packet(destination, linkrequest_data(prv.public_key(), sig_prv.public_key(), signalling));
  EXPECT_EQ(request.pack(), raw);
  // The link id comes from the packed request, so it depends on the exact bytes just checked.
  Bytes link_id = link_id_from_lr_packet(request);
  return Initiator{prv, sig_prv, std::move(request), std::move(link_id)};
}

// Encrypts on the link with a fixed IV and packs.
Bytes encrypted_link_packet(ByteView key, ByteView link_id, std::uint8_t context, ByteView plaintext, ByteView iv) {
  // A fixed IV makes the token output deterministic, so the packed packet can equal the
  // reference's bytes.
  Token token(key);
  return link_packet(link_id, Packet::DATA, context, token.encrypt(plaintext, iv)).pack();
}

// Takes the token from the unpacked packet's data field; no value means the token did not decrypt
// under key.
std::optional<Bytes> decrypt_link_packet(ByteView key, ByteView raw) {
  Token token(key);
  return token.decrypt(Packet::unpack(raw)->data);
}

// The initiator checks the proof, derives the key, and sends back the RTT packet; the responder
// decrypts it. The RTT value is taken from the vector's own packet when not given.
void expect_initiator_completes(const Initiator& initiator, const nlohmann::json& c, const Identity& destination) {
  auto proof_packet = Packet::unpack(hex_field(c, "lrproof_raw_hex"));
  ASSERT_TRUE(proof_packet.has_value());
  EXPECT_EQ(proof_packet->destination_hash, initiator.link_id);
  // The proof must be signed by the destination's Ed25519 key over this link id; validation yields
  // the responder's public key and any signalling.
  auto proof = validate_lrproof(proof_packet->data, initiator.link_id, destination.sig_pub());
  ASSERT_TRUE(proof.has_value());
  // A proof without signalling counts as the default Signalling{}, so the vector's link_mtu is the
  // default MTU then.
  auto mtu = proof->signalling.value_or(Signalling{}).mtu;
  EXPECT_EQ(mtu, c.at("link_mtu").get<std::uint32_t>());
  if (c.contains("link_mdu")) {
    EXPECT_EQ(mdu_for_mtu(mtu), c.at("link_mdu").get<std::size_t>());
  }

  // The initiator derives from its own private key and the responder's key from the proof; the
  // vector's key is the one the responder also derives.
  Bytes key = derive_key(initiator.prv, proof->peer_pub, initiator.link_id);
  EXPECT_EQ(key, hex_field(c, "derived_key_hex"));

  Bytes rtt_raw = hex_field(c, "rtt_raw_hex");
  auto received = decrypt_link_packet(key, rtt_raw);
  ASSERT_TRUE(received.has_value());
  // The RTT packet is decrypted and parsed before any expected value is used, so vectors without
  // rtt_seconds still test parsing.
  auto rtt = parse_rtt(*received);
  ASSERT_TRUE(rtt.has_value());
  if (c.contains("rtt_seconds")) {
    EXPECT_EQ(*rtt, c.at("rtt_seconds").get<double>());
    EXPECT_EQ(rtt_plaintext(*rtt), hex_field(c, "rtt_plaintext_hex"));
  }
  // Re-encrypting the parsed RTT with the vector's IV must reproduce the raw packet, which checks
  // rtt_plaintext's encoding too.
  EXPECT_EQ(encrypted_link_packet(key, initiator.link_id, Packet::LRRTT, rtt_plaintext(*rtt), hex_field(c, "rtt_iv_hex")),
            rtt_raw);
}

}  // namespace

TEST(LinkVectors, Signalling) {
  for (const auto& c : cases_of_kind("link.json", "link_signalling")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Each vector gives an MTU and mode; encoding must match its bytes and decoding must give back
    // the same pair.
    Signalling signalling{c.at("mtu").get<std::uint32_t>(), c.at("mode").get<std::uint8_t>()};
    Bytes bytes = hex_field(c, "signalling_bytes_hex");
    EXPECT_EQ(signalling_bytes(signalling), bytes);
    EXPECT_EQ(decode_signalling(bytes), signalling);
    EXPECT_EQ(mdu_for_mtu(signalling.mtu), c.at("link_mdu_for_this_mtu").get<std::size_t>());
  }
  // The default packet MTU leaves a link MDU of 431 bytes.
  EXPECT_EQ(mdu_for_mtu(Packet::MTU), 431u);
  // An MTU of 500 with MODE_AES128_CBC must be refused when encoding.
  EXPECT_THROW(signalling_bytes({500, MODE_AES128_CBC}), std::invalid_argument);
  // MTU_BYTEMASK is the largest MTU the signalling bytes can carry; one more throws.
  EXPECT_THROW(signalling_bytes({MTU_BYTEMASK + 1, MODE_DEFAULT}), std::invalid_argument);
  EXPECT_THROW(decode_signalling(Bytes{0x20, 0x01}), std::invalid_argument);
  // 84 is the smallest MTU mdu_for_mtu accepts, giving 15 bytes; 83 throws.
  EXPECT_THROW(mdu_for_mtu(83), std::invalid_argument);
  EXPECT_EQ(mdu_for_mtu(84), 15u);
}

TEST(LinkVectors, HandshakeBothWays) {
  Identity destination = vector_identity("A");
  for (const auto& c : cases_of_kind("link.json", "link_handshake")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes signalling_raw = hex_field(c, "signalling_bytes_hex");
    Signalling signalling = decode_signalling(signalling_raw);
    EXPECT_EQ(signalling.mtu, c.at("signalled_mtu").get<std::uint32_t>());

    // Initiator: the request and the link id.
    Initiator initiator = initiator_of(c, signalling);
    EXPECT_EQ(initiator.link_id, hex_field(c, "link_id_hex"));
    if (c.contains("link_id_hashable_part_hex")) {
      Bytes hashable = initiator.request.get_hashable_part();
      // The vector's hashable part stops before the signalling bytes, so the trailing
      // LINK_MTU_SIZE bytes are dropped before comparing.
      hashable.resize(hashable.size() - LINK_MTU_SIZE);
      EXPECT_EQ(hashable, hex_field(c, "link_id_hashable_part_hex"));
      EXPECT_EQ(initiator.request.data, hex_field(c, "linkrequest_data_hex"));
    }
    expect_header_if_present(c, "linkrequest_raw_hex", "linkrequest_header");

    // Responder: parse the request, derive the key, prove.
    auto received = Packet::unpack(hex_field(c, "linkrequest_raw_hex"));
    ASSERT_TRUE(received.has_value());
    auto request = parse_linkrequest(received->data);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->signalling, signalling);
    Bytes link_id = link_id_from_lr_packet(*received);
    EXPECT_EQ(link_id, initiator.link_id);
    auto responder = X25519PrivateKey::from_private_bytes(hex_field(c, "responder_x25519_private_hex"));
    // The responder's key from its private key and the initiator's public key must equal the key
    // the initiator derives later.
    EXPECT_EQ(derive_key(responder, request->peer_pub, link_id), hex_field(c, "derived_key_hex"));
    if (c.contains("lrproof_signed_data_hex")) {
      EXPECT_EQ(lrproof_signed_data(link_id, responder.public_key(), destination.sig_pub(), signalling),
                hex_field(c, "lrproof_signed_data_hex"));
      EXPECT_EQ(lrproof_data(link_id, responder.public_key(), destination.sig_prv(), signalling),
                hex_field(c, "lrproof_data_hex"));
      // The raw X25519 exchange is compared separately so that a mismatch shows whether the
      // exchange or the key derivation step diverged.
      EXPECT_EQ(hex_field(c, "shared_secret_hex"), responder.exchange(request->peer_pub));
    }
    // The proof is rebuilt from the destination's signing key and must pack to the vector's bytes.
    Packet proof = lrproof_packet(link_id, lrproof_data(link_id, responder.public_key(), destination.sig_prv(), signalling));
    EXPECT_EQ(proof.pack(), hex_field(c, "lrproof_raw_hex"));
    expect_header_if_present(c, "lrproof_raw_hex", "lrproof_header");

    // Initiator again: accept the proof and send the RTT packet.
    expect_initiator_completes(initiator, c, destination);
    expect_header_if_present(c, "rtt_raw_hex", "rtt_header");
  }
}

TEST(LinkVectors, RequestWithoutSignalling) {
  Identity destination = vector_identity("A");
  // A request with no signalling bytes must still parse, with signalling left empty.
  const auto& c = case_named("link.json", "linkrequest_without_signalling");
  auto received = Packet::unpack(hex_field(c, "linkrequest_raw_hex"));
  ASSERT_TRUE(received.has_value());
  auto request = parse_linkrequest(received->data);
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->signalling.has_value());
  Bytes link_id = link_id_from_lr_packet(*received);
  EXPECT_EQ(link_id, hex_field(c, "link_id_hex"));

  // The responder still signals the default MTU in its proof.
  auto responder = X25519PrivateKey::from_private_bytes(hex_field(c, "responder_x25519_private_hex"));
  EXPECT_EQ(derive_key(responder, request->peer_pub, link_id), hex_field(c, "derived_key_hex"));
  // Signalling{} is passed although the request had none, which is why the proof carries the
  // default MTU.
  Bytes proof = lrproof_data(link_id, responder.public_key(), destination.sig_prv(), Signalling{});
  EXPECT_EQ(lrproof_packet(link_id, proof).pack(), hex_field(c, "lrproof_raw_hex"));
  expect_header_if_present(c, "lrproof_raw_hex", "lrproof_header");
}

TEST(LinkVectors, ProofWithoutSignallingIsAccepted) {
  Identity destination = vector_identity("A");
  const auto& c = case_named("link.json", "lrproof_without_signalling_accepted");
  // The initiator signals the default MTU, but the responder's proof below omits signalling.
  Initiator initiator = initiator_of(c, Signalling{});
  EXPECT_EQ(initiator.link_id, hex_field(c, "link_id_hex"));
  auto responder = X25519PrivateKey::from_private_bytes(hex_field(c, "responder_x25519_private_hex"));
  EXPECT_EQ(lrproof_signed_data(initiator.link_id, responder.public_key(), destination.sig_pub(), std::nullopt),
            hex_field(c, "lrproof_signed_data_hex"));
  Bytes proof = lrproof_data(initiator.link_id, responder.public_key(), destination.sig_prv(), std::nullopt);
  // With no signalling the proof is only signature and key, of LRPROOF_LENGTH_WITHOUT_SIGNALLING
  // bytes.
  EXPECT_EQ(proof.size(), LRPROOF_LENGTH_WITHOUT_SIGNALLING);
  EXPECT_EQ(lrproof_packet(initiator.link_id, proof).pack(), hex_field(c, "lrproof_raw_hex"));
  expect_header_if_present(c, "lrproof_raw_hex", "lrproof_header");
  // The initiator must accept this shorter proof and complete the handshake.
  expect_initiator_completes(initiator, c, destination);
}

TEST(LinkVectors, CorruptedProofIsRejected) {
  Identity destination = vector_identity("A");
  for (const auto& c : cases_of_kind("link.json", "link_proof_reject")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Vectors of this kind must all be marked must_fail; one that is not stops the test.
    ASSERT_TRUE(c.at("must_fail").get<bool>());
    Initiator initiator = initiator_of(c, Signalling{});
    auto valid = Packet::unpack(hex_field(c, "valid_lrproof_raw_hex"));
    auto corrupted = Packet::unpack(hex_field(c, "corrupted_lrproof_raw_hex"));
    ASSERT_TRUE(valid && corrupted);
    EXPECT_TRUE(validate_lrproof(valid->data, initiator.link_id, destination.sig_pub()).has_value());
    EXPECT_FALSE(validate_lrproof(corrupted->data, initiator.link_id, destination.sig_pub()).has_value());
    // Nor under another link id, another key, or cut short.
    Bytes other_link = initiator.link_id;
    // Flipping one bit of the link id must break the signature check.
    other_link[0] ^= 1;
    EXPECT_FALSE(validate_lrproof(valid->data, other_link, destination.sig_pub()).has_value());
    EXPECT_FALSE(validate_lrproof(valid->data, initiator.link_id, vector_identity("B").sig_pub()).has_value());
    // Each length differs from the valid proof's; resize cuts shorter ones and zero-pads the
    // longer ones to 97, 98 and 100.
    for (std::size_t length : {0, 64, 95, 97, 98, 100}) {
      Bytes cut = valid->data;
      cut.resize(length, 0);
      EXPECT_FALSE(validate_lrproof(cut, initiator.link_id, destination.sig_pub()).has_value()) << length;
    }
  }
}

TEST(LinkVectors, LinkPackets) {
  // Every link_packet vector is encrypted under this handshake's key and must use its link id.
  const auto& handshake = case_named("link.json", "handshake_default_mtu");
  Bytes main_key = hex_field(handshake, "derived_key_hex");
  for (const auto& c : cases_of_kind("link.json", "link_packet")) {
    auto name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    Bytes link_id = hex_field(c, "link_id_hex");
    ASSERT_EQ(link_id, hex_field(handshake, "link_id_hex"));
    Bytes raw = hex_field(c, "raw_hex");
    Bytes plaintext = hex_field(c, "plaintext_hex");
    expect_header_matches(raw, c.at("header"));
    auto packet = Packet::unpack(raw);
    ASSERT_TRUE(packet.has_value());

    if (packet->context == Packet::KEEPALIVE) {
      // Keepalives carry a single plain byte and are not encrypted, so the raw packet is rebuilt
      // directly and the token checks below are skipped.
      std::uint8_t payload = name == "keepalive_request" ? KEEPALIVE_REQUEST : KEEPALIVE_RESPONSE;
      EXPECT_EQ(plaintext, Bytes{payload});
      EXPECT_EQ(link_packet(link_id, Packet::DATA, Packet::KEEPALIVE, {payload}).pack(), raw);
      continue;
    }
    if (c.contains("derived_key_hex")) {
      EXPECT_EQ(hex_field(c, "derived_key_hex"), main_key);
    }
    // Encrypt with the vector's IV and decrypt back, so both directions of the token must match
    // the reference.
    EXPECT_EQ(encrypted_link_packet(main_key, link_id, packet->context, plaintext, hex_field(c, "iv_hex")), raw);
    EXPECT_EQ(decrypt_link_packet(main_key, raw), plaintext);
    if (c.contains("token_hex")) {
      EXPECT_EQ(packet->data, hex_field(c, "token_hex"));
    }

    if (packet->context == Packet::LINKCLOSE) {
      EXPECT_EQ(linkclose_plaintext(link_id), plaintext);
      EXPECT_TRUE(is_linkclose_for(plaintext, link_id));
      // A 15-byte prefix of the close plaintext must not count as a close for this link.
      EXPECT_FALSE(is_linkclose_for(ByteView(plaintext).first(15), link_id));
    }
    if (packet->context == Packet::LINKIDENTIFY) {
      Identity identity = vector_identity(c.at("identity").get<std::string>());
      EXPECT_EQ(identify_plaintext(link_id, identity), plaintext);
      // The identify signature covers the link id followed by the identity's public key.
      EXPECT_TRUE(equal(ByteView(hex_field(c, "signed_data_hex")), concat(link_id, identity.get_public_key())));
      // validate_identify must recover the same identity, and fail for a link id with one bit
      // flipped or a plaintext cut to 127 bytes.
      auto identified = validate_identify(plaintext, link_id);
      ASSERT_TRUE(identified.has_value());
      EXPECT_EQ(identified->hash(), identity.hash());
      Bytes other_link = link_id;
      other_link[3] ^= 1;
      EXPECT_FALSE(validate_identify(plaintext, other_link).has_value());
      EXPECT_FALSE(validate_identify(ByteView(plaintext).first(127), link_id).has_value());
    }
  }
}

TEST(LinkVectors, ExplicitProofOfLinkData) {
  Identity responder_identity = vector_identity("A");
  const auto& data = case_named("link.json", "link_data_packet");
  for (const auto& c : cases_of_kind("link.json", "link_proof")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes proved = hex_field(c, "proved_packet_hash_hex");
    // The proved hash is the full hash of the vector's data packet, so proofs are tied to that
    // exact packet.
    EXPECT_EQ(Packet::unpack(hex_field(data, "raw_hex"))->get_hash(), proved);
    Bytes proof = packet_proof_data(proved, responder_identity.sig_prv());
    // The proof data is the 32-byte packet hash followed by the signature.
    EXPECT_TRUE(equal(ByteView(proof).subspan(32), hex_field(c, "signature_hex")));
    Bytes raw = hex_field(c, "raw_hex");
    EXPECT_EQ(link_packet(hex_field(c, "link_id_hex"), Packet::PROOF, Packet::NONE, proof).pack(), raw);
    expect_header_matches(raw, c.at("header"));

    EXPECT_TRUE(validate_packet_proof(proof, proved, responder_identity.sig_pub()));
    // Implicit proofs are never read on links; a proof must name the packet it proves.
    EXPECT_FALSE(validate_packet_proof(ByteView(proof).subspan(32), proved, responder_identity.sig_pub()));
    Bytes other = proved;
    // Flipping the last byte of the hash makes the proof name another packet.
    other[31] ^= 1;
    EXPECT_FALSE(validate_packet_proof(proof, other, responder_identity.sig_pub()));
    EXPECT_FALSE(validate_packet_proof(proof, proved, vector_identity("B").sig_pub()));
  }
}

TEST(LinkVectors, RequestAndResponsePacketsAtTheTokenLayer) {
  Bytes key = hex_field(case_named("link.json", "handshake_default_mtu"), "derived_key_hex");
  // Requests and responses are checked at the token layer only: the packed msgpack plaintext
  // against the raw encrypted packet.
  for (const auto& kind : {"link_request", "link_response"}) {
    for (const auto& c : cases_of_kind("link.json", kind)) {
      SCOPED_TRACE(c.at("name").get<std::string>());
      Bytes raw = hex_field(c, "raw_hex");
      // Each vector holds either a packed request or a packed response, never both here.
      Bytes packed = hex_field(c, c.contains("packed_request_hex") ? "packed_request_hex" : "packed_response_hex");
      auto packet = Packet::unpack(raw);
      ASSERT_TRUE(packet.has_value());
      // The link id is read from the packet's destination hash, as link packets are addressed to
      // the link.
      EXPECT_EQ(encrypted_link_packet(key, packet->destination_hash, packet->context, packed, hex_field(c, "iv_hex")), raw);
      EXPECT_EQ(decrypt_link_packet(key, raw), packed);
      expect_header_matches(raw, c.at("header"));
      // A request that fits one packet is identified by that packet's truncated hash.
      if (c.contains("packed_request_hex")) {
        EXPECT_EQ(packet->getTruncatedHash(), hex_field(c, "request_id_hex"));
      }
    }
  }
}

TEST(LinkCodecs, RttAcceptsAnyMsgpackNumber) {
  // Each plaintext pairs with the value parse_rtt must return, or no value when it must be
  // refused.
  const std::vector<std::pair<Bytes, std::optional<double>>> cases = {
      {rtt_plaintext(0.0123), 0.0123},
      {Bytes{0xCA, 0x3E, 0x00, 0x00, 0x00}, 0.125},           // float32
      {Bytes{0x05}, 5.0},                                     // positive fixint
      {Bytes{0xFF}, -1.0},                                    // negative fixint
      {Bytes{0xCC, 0xC8}, 200.0},                             // uint8
      {Bytes{0xCD, 0x01, 0x00}, 256.0},                       // uint16
      {Bytes{0xCE, 0x00, 0x01, 0x00, 0x00}, 65536.0},         // uint32
      {Bytes{0xCF, 0, 0, 0, 1, 0, 0, 0, 0}, 4294967296.0},    // uint64
      {Bytes{0xD0, 0xFE}, -2.0},                              // int8
      {Bytes{0xD1, 0xFF, 0x00}, -256.0},                      // int16
      {Bytes{0xD2, 0x00, 0x00, 0x00, 0x07}, 7.0},             // int32
      {Bytes{0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, -3.0},  // int64
      {Bytes{}, std::nullopt},
      {Bytes{0xCB, 0x3F}, std::nullopt},                      // truncated
      {concat(rtt_plaintext(1.0), Bytes{0x00}), std::nullopt},  // trailing byte
      {Bytes{0xC0}, std::nullopt},                            // nil
      {Bytes{0xA1, 0x41}, std::nullopt},                      // a string
      {rtt_plaintext(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {rtt_plaintext(std::numeric_limits<double>::infinity()), std::nullopt},
  };
  for (const auto& [plaintext, expected] : cases) {
    EXPECT_EQ(parse_rtt(plaintext), expected) << hexrep(plaintext);
  }
  // 0.25 is written as a 9-byte msgpack float64: the 0xCB marker and eight bytes.
  EXPECT_EQ(rtt_plaintext(0.25), from_hex("cb3fd0000000000000"));
}

TEST(LinkCodecs, MalformedRequestsAndArguments) {
  auto prv = X25519PrivateKey::generate();
  auto sig = Ed25519PrivateKey::generate();
  // A full request with signalling; each cut or padded length below must fail to parse.
  Bytes data = linkrequest_data(prv.public_key(), sig.public_key(), Signalling{8192, MODE_DEFAULT});
  // The list skips 64, the two 32-byte public keys with no signalling, which a request without
  // signalling has.
  for (std::size_t length : {0, 32, 63, 65, 66, 68}) {
    Bytes cut = data;
    cut.resize(length, 0);
    EXPECT_FALSE(parse_linkrequest(cut).has_value()) << length;
  }
  Bytes link_id(16, 7);
  // MODE_AES256_GCM is refused by derive_key, while MODE_AES128_CBC yields a 32-byte key.
  EXPECT_THROW(derive_key(prv, prv.public_key(), link_id, MODE_AES256_GCM), std::invalid_argument);
  EXPECT_EQ(derive_key(prv, X25519PrivateKey::generate().public_key(), link_id, MODE_AES128_CBC).size(), 32u);
  // Link ids must be 16 bytes; a 15-byte one throws, as does a 17-byte one for link_packet.
  EXPECT_THROW(derive_key(prv, prv.public_key(), Bytes(15, 0)), std::invalid_argument);
  EXPECT_THROW(derive_key(prv, Cryptography::X25519PublicKey::from_public_bytes(Bytes(32, 0)), link_id),
               std::runtime_error);
  EXPECT_THROW(link_packet(Bytes(17, 0), Packet::DATA, Packet::NONE, {}), std::invalid_argument);
}
