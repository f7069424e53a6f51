/*
 * Checks packet encoding against the cases in packet.json. Headers must parse and repack. Plain,
 * single-destination, proof and path-request packets must pack to the case bytes, and the flag
 * byte and constants must match. data_packet builds a packet from a destination type, hash and
 * payload, leaving every other field at Packet's defaults. The later tests feed unpack truncated,
 * bad-hop, IFAC-flagged and random input, and feed pack and the transport-id rewrites inconsistent
 * fields. They expect either rejection or an exact round trip.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "proof.h"
#include "rns/crypto/random.h"
#include "rns/destination_names.h"
#include "rns/identity.h"
#include "rns/packet.h"
#include "support/packet_header.h"
#include "support/vector_identities.h"
#include "support/vectors.h"

using namespace RNS;
using Cryptography::X25519PrivateKey;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::expect_header_matches;
using testing_support::hex_field;
using testing_support::vector_identity;

namespace {

// Only the destination type, hash and payload are set; the header type, hops, context and packet
// type keep their defaults.
Packet data_packet(std::uint8_t destination_type, Bytes destination_hash, Bytes data) {
  Packet packet;
  packet.destination_type = destination_type;
  packet.destination_hash = std::move(destination_hash);
  packet.data = std::move(data);
  return packet;
}

// Kinds whose cases may carry a parsed header object; cases without one are skipped below.
const std::vector<std::string> kPacketKinds = {"data_plain", "data_single", "proof", "path_request"};

}  // namespace

TEST(PacketVectors, HeadersParseAndRepack) {
  for (const auto& kind : kPacketKinds) {
    for (const auto& c : cases_of_kind("packet.json", kind)) {
      if (!c.contains("header")) continue;
      SCOPED_TRACE(c.at("name").get<std::string>());
      expect_header_matches(hex_field(c, "raw_hex"), c.at("header"));
    }
  }
}

TEST(PacketVectors, DataToPlainDestination) {
  const auto& c = case_named("packet.json", "data_plain");
  // A PLAIN destination has no identity, so its hash comes from the app name and aspect alone.
  Bytes destination = destination_hash(std::nullopt, "HTTP", {"80"});
  Packet packet = data_packet(DestinationType::PLAIN, destination, hex_field(c, "plaintext_hex"));
  EXPECT_EQ(packet.pack(), hex_field(c, "raw_hex"));
}

// The ephemeral key and IV come from the case, so encryption is deterministic and the ciphertext
// can match byte for byte. In ratchet cases, encryption targets the ratchet public key, and
// decryption succeeds only with the matching ratchet private key passed in.
TEST(PacketVectors, DataToSingleDestination) {
  Identity recipient = vector_identity("B");
  Bytes destination = destination_hash(recipient, "HTTP", {"80"});
  for (const auto& c : cases_of_kind("packet.json", "data_single")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    ASSERT_EQ(recipient.get_private_key(), hex_field(c, "recipient_private_key_hex"));
    std::optional<Bytes> ratchet_public;
    std::vector<X25519PrivateKey> ratchets;
    if (c.contains("ratchet_public_hex")) {
      ratchet_public = hex_field(c, "ratchet_public_hex");
      ratchets.push_back(X25519PrivateKey::from_private_bytes(hex_field(c, "ratchet_private_hex")));
    }
    Bytes plaintext = hex_field(c, "plaintext_hex");
    auto ephemeral = X25519PrivateKey::from_private_bytes(hex_field(c, "ephemeral_private_hex"));
    std::optional<ByteView> ratchet_view;
    if (ratchet_public) ratchet_view = *ratchet_public;
    // Encrypts with an identity built from the public key alone, so encryption needs no private
    // key.
    Bytes ciphertext = Identity::from_public_key(recipient.get_public_key())
                           .encrypt(plaintext, ratchet_view, ephemeral, hex_field(c, "iv_hex"));
    Bytes raw = data_packet(DestinationType::SINGLE, destination, ciphertext).pack();

    Bytes expected = hex_field(c, "raw_hex");
    // Here the case's raw packet is the header-2 form. The packet built locally is header 1, and
    // inserting the next-hop transport id must turn it into the header-2 bytes, while stripping
    // must undo that. The packet hash must be the same for both forms.
    if (c.contains("header1_raw_hex")) {
      Bytes header1 = hex_field(c, "header1_raw_hex");
      EXPECT_EQ(raw, header1);
      Bytes next_hop = hex_field(c, "next_hop_transport_id_hex");
      EXPECT_EQ(Packet::insert_transport_id(header1, next_hop), expected);
      EXPECT_EQ(Packet::strip_transport_id(expected), header1);
      EXPECT_TRUE(c.at("same_packet_hash_as_header1").get<bool>());
      EXPECT_EQ(Packet::unpack(expected)->get_hash(), Packet::unpack(header1)->get_hash());
    } else {
      EXPECT_EQ(raw, expected);
    }
    auto received = Packet::unpack(expected);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(recipient.decrypt(received->data, ratchets), plaintext);
  }
}

// A proof is explicit when the case name contains "explicit", and its last 64 bytes are the
// signature. validate accepts either kind, while validate_explicit is true only for explicit
// proofs. Flipping one bit of the proved hash, or dropping the proof's last byte, must make
// validation fail.
TEST(PacketVectors, ProofsOfSinglePackets) {
  for (const auto& c : cases_of_kind("packet.json", "proof")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Identity signer = vector_identity(c.at("signer_identity").get<std::string>());
    ASSERT_EQ(signer.sig_pub().public_bytes(), hex_field(c, "signer_ed25519_public_hex"));
    Bytes proved = hex_field(c, "proved_packet_hash_hex");
    bool explicit_proof = c.at("name").get<std::string>().find("explicit") != std::string::npos;
    Bytes proof = PacketProof::build(proved, signer.sig_prv(), explicit_proof);
    EXPECT_EQ(ByteView(proof).last(64).size(), 64u);
    EXPECT_TRUE(equal(ByteView(proof).last(64), hex_field(c, "signature_hex")));
    EXPECT_EQ(PacketProof::packet_for(proved, proof).pack(), hex_field(c, "raw_hex"));

    const auto& verifier = signer.sig_pub();
    EXPECT_TRUE(PacketProof::validate(proof, proved, verifier));
    EXPECT_EQ(PacketProof::validate_explicit(proof, proved, verifier), explicit_proof);
    Bytes other_hash = proved;
    other_hash[0] ^= 1;
    EXPECT_FALSE(PacketProof::validate(proof, other_hash, verifier));
    EXPECT_FALSE(PacketProof::validate(ByteView(proof).first(proof.size() - 1), proved, verifier));
  }
}

// The payload is the requested destination, then the transport id when given, then the tag unless
// it is null. When the case gives random bytes, the tag must be their truncated hash. The packet
// goes to the PLAIN destination rnstransport.path.request.
TEST(PacketVectors, PathRequests) {
  Bytes path_request_hash = destination_hash(std::nullopt, "rnstransport", {"path", "request"});
  for (const auto& c : cases_of_kind("packet.json", "path_request")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes payload = hex_field(c, "requested_destination_hex");
    if (c.contains("transport_id_hex")) append(payload, hex_field(c, "transport_id_hex"));
    if (!c.at("tag_hex").is_null()) append(payload, hex_field(c, "tag_hex"));
    if (c.contains("random_bytes_hex")) {
      EXPECT_EQ(Identity::truncated_hash(hex_field(c, "random_bytes_hex")), hex_field(c, "tag_hex"));
    }
    Packet packet = data_packet(DestinationType::PLAIN, path_request_hash, payload);
    EXPECT_EQ(packet.pack(), hex_field(c, "raw_hex"));
  }
}

// Each row's five fields must pack to its flag byte. A zeroed buffer of HEADER_MAXSIZE with that
// byte first, long enough for either header type, must parse back to the same fields.
TEST(PacketVectors, FlagTable) {
  for (const auto& row : case_named("packet.json", "flag_byte_table").at("rows")) {
    SCOPED_TRACE(row.dump());
    std::uint8_t flags = hex_field(row, "flags_hex").at(0);
    Packet packet;
    packet.header_type = row.at("header_type").get<std::uint8_t>();
    packet.context_flag = row.at("context_flag").get<std::uint8_t>();
    packet.transport_type = row.at("transport_type").get<std::uint8_t>();
    packet.destination_type = row.at("destination_type").get<std::uint8_t>();
    packet.packet_type = row.at("packet_type").get<std::uint8_t>();
    EXPECT_EQ(packet.get_packed_flags(), flags);

    Bytes raw(Packet::HEADER_MAXSIZE, 0x00);
    raw[0] = flags;
    auto parsed = Packet::unpack(raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header_type, packet.header_type);
    EXPECT_EQ(parsed->context_flag, packet.context_flag);
    EXPECT_EQ(parsed->transport_type, packet.transport_type);
    EXPECT_EQ(parsed->destination_type, packet.destination_type);
    EXPECT_EQ(parsed->packet_type, packet.packet_type);
  }
}

TEST(PacketVectors, Constants) {
  const auto& c = case_named("packet.json", "constants");
  EXPECT_EQ(Packet::MTU, c.at("MTU").get<std::size_t>());
  EXPECT_EQ(Identity::TRUNCATED_HASHLENGTH_BYTES, c.at("TRUNCATED_HASHLENGTH_bytes").get<std::size_t>());
  EXPECT_EQ(Identity::NAME_HASH_LENGTH_BYTES, c.at("NAME_HASH_LENGTH_bytes").get<std::size_t>());
  EXPECT_EQ(Packet::HEADER_MINSIZE, c.at("HEADER_MINSIZE").get<std::size_t>());
  EXPECT_EQ(Packet::HEADER_MAXSIZE, c.at("HEADER_MAXSIZE").get<std::size_t>());
  EXPECT_EQ(Packet::IFAC_MIN_SIZE, c.at("IFAC_MIN_SIZE").get<std::size_t>());
  EXPECT_EQ(Packet::MDU, c.at("MDU").get<std::size_t>());
  EXPECT_EQ(Packet::PLAIN_MDU, c.at("PLAIN_MDU").get<std::size_t>());
  EXPECT_EQ(Packet::ENCRYPTED_MDU, c.at("ENCRYPTED_MDU").get<std::size_t>());
  EXPECT_EQ(Identity::TOKEN_OVERHEAD, c.at("TOKEN_OVERHEAD").get<std::size_t>());
  EXPECT_EQ(Packet::PATHFINDER_M, c.at("PATHFINDER_M_max_hops").get<std::size_t>());

  const std::map<std::string, std::uint8_t> contexts = {
      {"NONE", Packet::NONE}, {"RESOURCE", Packet::RESOURCE}, {"RESOURCE_ADV", Packet::RESOURCE_ADV},
      {"RESOURCE_REQ", Packet::RESOURCE_REQ}, {"RESOURCE_HMU", Packet::RESOURCE_HMU},
      {"RESOURCE_PRF", Packet::RESOURCE_PRF}, {"RESOURCE_ICL", Packet::RESOURCE_ICL},
      {"RESOURCE_RCL", Packet::RESOURCE_RCL}, {"CACHE_REQUEST", Packet::CACHE_REQUEST},
      {"REQUEST", Packet::REQUEST}, {"RESPONSE", Packet::RESPONSE},
      {"PATH_RESPONSE", Packet::PATH_RESPONSE}, {"COMMAND", Packet::COMMAND},
      {"COMMAND_STATUS", Packet::COMMAND_STATUS}, {"CHANNEL", Packet::CHANNEL},
      {"KEEPALIVE", Packet::KEEPALIVE}, {"LINKIDENTIFY", Packet::LINKIDENTIFY},
      {"LINKCLOSE", Packet::LINKCLOSE}, {"LINKPROOF", Packet::LINKPROOF},
      {"LRRTT", Packet::LRRTT}, {"LRPROOF", Packet::LRPROOF}};
  // at() throws on a context name this map lacks, and the size check catches a name the case
  // lacks, so both sets must be the same.
  EXPECT_EQ(c.at("context_values").size(), contexts.size());
  for (const auto& [name, value] : c.at("context_values").items()) {
    EXPECT_EQ(contexts.at(name), value.get<int>()) << name;
  }
  const std::map<std::string, std::uint8_t> packet_types = {
      {"DATA", Packet::DATA}, {"ANNOUNCE", Packet::ANNOUNCE},
      {"LINKREQUEST", Packet::LINKREQUEST}, {"PROOF", Packet::PROOF}};
  for (const auto& [name, value] : c.at("packet_types").items()) {
    EXPECT_EQ(packet_types.at(name), value.get<int>()) << name;
  }
  const std::map<std::string, std::uint8_t> destination_types = {
      {"SINGLE", DestinationType::SINGLE}, {"GROUP", DestinationType::GROUP},
      {"PLAIN", DestinationType::PLAIN}, {"LINK", DestinationType::LINK}};
  for (const auto& [name, value] : c.at("destination_types").items()) {
    EXPECT_EQ(destination_types.at(name), value.get<int>()) << name;
  }
}

// The largest plain payload plus the header-1 overhead must equal the case's maximum raw length.
// The packet must fill exactly Packet::MTU. One byte more makes the default pack throw
// length_error, while pack(8192) raises the limit and gives MTU + 1 bytes.
TEST(PacketVectors, MtuLimit) {
  const auto& c = case_named("packet.json", "mtu_limit");
  auto largest = c.at("max_plain_payload_header1").get<std::size_t>();
  ASSERT_EQ(largest + c.at("header1_overhead").get<std::size_t>(), c.at("max_raw_length").get<std::size_t>());
  Packet packet = data_packet(DestinationType::PLAIN, Bytes(16, 0xaa), Bytes(largest, 0x55));
  EXPECT_EQ(packet.pack().size(), Packet::MTU);
  packet.data.push_back(0x55);
  EXPECT_THROW(packet.pack(), std::length_error);
  EXPECT_EQ(packet.pack(8192).size(), Packet::MTU + 1);
}

// Every prefix shorter than its header type's size must fail to parse. A header-1 packet of
// exactly HEADER_MINSIZE bytes parses with empty data.
TEST(Packet, MalformedInputIsRejected) {
  Bytes header2 = hex_field(case_named("packet.json", "data_single_header2_via_transport"), "raw_hex");
  Bytes header1 = hex_field(case_named("packet.json", "data_plain"), "raw_hex");
  // Every truncation shorter than the header.
  for (std::size_t n = 0; n < Packet::HEADER_MAXSIZE; ++n) {
    EXPECT_FALSE(Packet::unpack(ByteView(header2).first(n)).has_value()) << n;
  }
  for (std::size_t n = 0; n < Packet::HEADER_MINSIZE; ++n) {
    EXPECT_FALSE(Packet::unpack(ByteView(header1).first(n)).has_value()) << n;
  }
  EXPECT_TRUE(Packet::unpack(ByteView(header1).first(Packet::HEADER_MINSIZE))->data.empty());

  Bytes hops = header1;
  // Byte 1 is the hop count. PATHFINDER_M - 1 is accepted, and the values 128, 200 and 255 must
  // all be rejected.
  hops[1] = Packet::PATHFINDER_M - 1;
  EXPECT_TRUE(Packet::unpack(hops).has_value());
  for (int value : {128, 200, 255}) {
    hops[1] = static_cast<std::uint8_t>(value);
    EXPECT_FALSE(Packet::unpack(hops).has_value()) << value;
  }

  Bytes with_ifac = header1;
  // Sets the IFAC bit in the flag byte, which unpack must report as ifac_flag.
  with_ifac[0] |= Packet::IFAC_FLAG;
  auto flagged = Packet::unpack(with_ifac);
  ASSERT_TRUE(flagged.has_value());
  EXPECT_TRUE(flagged->ifac_flag);
  EXPECT_FALSE(Packet::unpack(header1)->ifac_flag);

  // Random bytes of every length: each parse either fails or round-trips (packing never sets
  // the IFAC bit, and types every LRPROOF as LINK).
  for (std::size_t length = 0; length < 600; ++length) {
    // pack(SIZE_MAX) lifts the size limit, so any noise that parses can be compared byte for byte
    // when repacked.
    Bytes noise = Cryptography::random_bytes(length);
    auto packet = Packet::unpack(noise);
    if (packet && !packet->ifac_flag && packet->context != Packet::LRPROOF) {
      EXPECT_EQ(packet->pack(SIZE_MAX), noise);
    }
  }
}

// A 15-byte destination hash is refused, and HEADER_2 needs a transport id. With a 16-byte id and
// empty data the packet is exactly HEADER_MAXSIZE bytes. A transport id without HEADER_2 is
// refused, as is packet type 4.
TEST(Packet, PackAndRewritesRefuseInconsistentInput) {
  Packet packet = data_packet(DestinationType::PLAIN, Bytes(15, 1), {});
  EXPECT_THROW(packet.pack(), std::invalid_argument);
  packet.destination_hash.push_back(1);
  packet.header_type = Packet::HEADER_2;
  EXPECT_THROW(packet.pack(), std::invalid_argument);  // no transport id
  packet.transport_id = Bytes(16, 2);
  EXPECT_EQ(packet.pack().size(), Packet::HEADER_MAXSIZE);
  packet.header_type = Packet::HEADER_1;
  EXPECT_THROW(packet.pack(), std::invalid_argument);  // transport id without HEADER_2
  packet.transport_id.reset();
  packet.packet_type = 4;
  EXPECT_THROW(packet.pack(), std::invalid_argument);

  Bytes header1 = hex_field(case_named("packet.json", "data_plain"), "raw_hex");
  Bytes header2 = Packet::insert_transport_id(header1, Bytes(16, 7));
  // Inserting into a packet that already has a transport id, inserting a 15-byte id, and inserting
  // into an 18-byte header-1 prefix all throw. Stripping or replacing on a header-1 packet throws
  // too.
  EXPECT_THROW(Packet::insert_transport_id(header2, Bytes(16, 7)), std::invalid_argument);
  EXPECT_THROW(Packet::insert_transport_id(header1, Bytes(15, 7)), std::invalid_argument);
  EXPECT_THROW(Packet::insert_transport_id(ByteView(header1).first(18), Bytes(16, 7)), std::invalid_argument);
  EXPECT_THROW(Packet::strip_transport_id(header1), std::invalid_argument);
  EXPECT_THROW(Packet::replace_transport_id(header1, Bytes(16, 7)), std::invalid_argument);

  // After the transport id is replaced and the hops set to 3, the parse must show both changes.
  // The hash must still equal the header-1 packet's, so neither field feeds the hash.
  Bytes moved = Packet::replace_transport_id(header2, Bytes(16, 9));
  Packet::set_raw_hops(moved, 3);
  auto parsed = Packet::unpack(moved);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->transport_id, Bytes(16, 9));
  EXPECT_EQ(parsed->hops, 3);
  EXPECT_EQ(parsed->get_hash(), Packet::unpack(header1)->get_hash());
}
