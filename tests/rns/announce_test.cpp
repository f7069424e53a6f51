/*
 * Checks announces against the vectors in announce.json: building a packet from a key, names,
 * random seed, clock, ratchet and app data must reproduce the vector's bytes, and validating those
 * bytes must give back the same fields. Rebroadcast cases insert a transport id and set the hop
 * count before the same checks, reject cases must fail for their named reason, and hand-made
 * packets and random payloads test that malformed input is reported rather than thrown.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "rns/announce.h"
#include "rns/crypto/random.h"
#include "rns/destination_names.h"
#include "rns/identity.h"
#include "support/packet_header.h"
#include "support/vectors.h"

using namespace RNS;
using testing_support::cases_of_kind;
using testing_support::expect_header_matches;
using testing_support::hex_field;

namespace {

// An absent or null field maps to nullopt, so vectors without a ratchet or app data compare equal
// to unset optionals.
std::optional<Bytes> optional_hex(const nlohmann::json& object, const std::string& field) {
  if (!object.contains(field) || object.at(field).is_null()) return std::nullopt;
  return hex_field(object, field);
}

// The view points into the caller's Bytes, so the optional passed in must outlive its use.
std::optional<ByteView> view_of(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return ByteView(*bytes);
}

// Beyond the parsed fields, the signed data is rebuilt from the destination hash and those fields,
// so a field that parses right but signs differently still fails.
void expect_fields(const Announce::Fields& fields, ByteView destination_hash, const nlohmann::json& expected) {
  EXPECT_EQ(fields.public_key, hex_field(expected, "public_key_hex"));
  EXPECT_EQ(fields.name_hash, hex_field(expected, "name_hash_hex"));
  EXPECT_EQ(fields.random_hash, hex_field(expected, "random_hash_hex"));
  EXPECT_EQ(fields.ratchet, optional_hex(expected, "ratchet_hex"));
  EXPECT_EQ(fields.signature, hex_field(expected, "signature_hex"));
  EXPECT_EQ(fields.app_data, optional_hex(expected, "app_data_hex"));
  EXPECT_EQ(Announce::signed_data(destination_hash, fields), hex_field(expected, "signed_data_hex"));
}

}  // namespace

TEST(AnnounceVectors, BuildParseAndValidate) {
  for (const auto& c : cases_of_kind("announce.json", "announce")) {
    // Cases carrying an original packet are rebroadcasts, checked in the next test.
    if (c.contains("original_raw_hex")) continue;  // rebroadcasts: see below
    SCOPED_TRACE(c.at("name").get<std::string>());
    Identity identity = Identity::from_bytes(hex_field(c, "private_key_hex"));
    ASSERT_EQ(identity.hash(), hex_field(c, "identity_hash_hex"));
    auto app_name = c.at("app_name").get<std::string>();
    auto aspects = c.at("aspects").get<std::vector<std::string>>();
    Bytes destination = destination_hash(identity, app_name, aspects);

    // The random prefix is the truncated hash of the seed, cut down to RANDOM_PREFIX_LENGTH bytes.
    Bytes prefix = Identity::truncated_hash(hex_field(c, "random_seed_hex"));
    prefix.resize(Announce::RANDOM_PREFIX_LENGTH);
    EXPECT_EQ(prefix, hex_field(c, "random_hash_prefix_hex"));
    // The clock is read as a number and truncated to whole seconds.
    auto clock = static_cast<std::uint64_t>(c.at("clock_unix").get<double>());
    Bytes random_hash = Announce::make_random_hash(prefix, clock);
    EXPECT_EQ(Announce::emission_timestamp(random_hash), clock);
    // The random hash ends in the five timestamp bytes, as the 0xFFFFFFFFFF case below shows.
    EXPECT_TRUE(equal(ByteView(random_hash).last(5), hex_field(c, "emission_timestamp_hex")));

    std::optional<Bytes> ratchet = optional_hex(c.at("fields"), "ratchet_hex");
    std::optional<Bytes> app_data = optional_hex(c, "app_data_hex");
    // A path response is chosen by the vector's context byte.
    bool path_response = hex_field(c.at("header"), "context_hex").at(0) == Packet::PATH_RESPONSE;
    Packet packet = Announce::build_packet(identity, destination, name_hash(app_name, aspects), random_hash,
                                           view_of(ratchet), view_of(app_data), path_response);
    Bytes raw = hex_field(c, "raw_hex");
    EXPECT_EQ(packet.pack(), raw);
    EXPECT_EQ(raw.size(), c.at("raw_length").get<std::size_t>());
    expect_header_matches(raw, c.at("header"));

    auto received = Packet::unpack(raw);
    ASSERT_TRUE(received.has_value());
    auto result = Announce::validate(*received);
    EXPECT_TRUE(result.valid());
    ASSERT_TRUE(result.fields.has_value());
    expect_fields(*result.fields, destination, c.at("fields"));
    EXPECT_TRUE(c.at("valid").get<bool>());
  }
}

TEST(AnnounceVectors, RebroadcastByTransportNode) {
  for (const auto& c : cases_of_kind("announce.json", "announce")) {
    if (!c.contains("original_raw_hex")) continue;
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes original = hex_field(c, "original_raw_hex");
    // Only the transport id and a hop count of 1 change; the result must match the vector byte for
    // byte.
    Bytes rebroadcast = Packet::insert_transport_id(original, hex_field(c, "transport_id_hex"));
    Packet::set_raw_hops(rebroadcast, 1);
    Bytes raw = hex_field(c, "raw_hex");
    EXPECT_EQ(rebroadcast, raw);
    expect_header_matches(raw, c.at("header"));
    auto packet = Packet::unpack(raw);
    ASSERT_TRUE(packet.has_value());
    EXPECT_TRUE(Announce::validate(*packet).valid());
    // The vector states whether these header changes alter the packet hash, and the test keeps to
    // it.
    EXPECT_EQ(packet->get_hash() == Packet::unpack(original)->get_hash(),
              c.at("same_packet_hash_as_original").get<bool>());
  }
}

TEST(AnnounceVectors, RejectsEachForItsOwnReason) {
  // Only the re-signed wrong name hash reaches HashMismatch; every other tampering breaks the
  // signature first.
  const std::map<std::string, Announce::Validity> reasons = {
      {"announce_reject_flipped_signature", Announce::Validity::BadSignature},
      {"announce_reject_wrong_name_hash_resigned", Announce::Validity::HashMismatch},
      {"announce_reject_flipped_destination_hash", Announce::Validity::BadSignature},
      {"announce_reject_flipped_app_data", Announce::Validity::BadSignature},
      {"announce_reject_ratchet_flag_cleared", Announce::Validity::BadSignature},
  };
  auto cases = cases_of_kind("announce.json", "announce_reject");
  // Equal counts and at() together make a vector missing from the map, or a map entry without a
  // vector, fail.
  EXPECT_EQ(cases.size(), reasons.size());
  for (const auto& c : cases) {
    auto name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    ASSERT_FALSE(c.at("valid").get<bool>());
    auto packet = Packet::unpack(hex_field(c, "raw_hex"));
    ASSERT_TRUE(packet.has_value());
    auto result = Announce::validate(*packet);
    EXPECT_FALSE(result.valid());
    EXPECT_EQ(result.validity, reasons.at(name));
  }
}

TEST(Announce, MalformedAnnouncesAreRejectedWithoutThrowing) {
  Identity identity;
  Bytes name = name_hash("test", {"announce"});
  Bytes destination = destination_hash(identity, "test", {"announce"});
  // A 32-byte ratchet makes the packet take the layout with a ratchet.
  Bytes ratchet(32, 0x11);
  Packet packet = Announce::build_packet(identity, destination, name, Announce::make_random_hash(),
                                         ByteView(ratchet), std::nullopt);
  ASSERT_TRUE(Announce::validate(packet).valid());
  EXPECT_FALSE(Announce::validate(packet).fields->app_data.has_value());

  // Too short for the layout its flag announces.
  for (std::size_t length : {0, 1, 147, 148, 179}) {
    // Each prefix of the valid packet, cut below what the ratchet layout needs, must come back
    // Malformed.
    EXPECT_EQ(Announce::validate(destination, ByteView(packet.data).first(length), true).validity,
              Announce::Validity::Malformed) << length;
  }
  // A 15-byte destination hash is reported as Malformed.
  EXPECT_EQ(Announce::validate(ByteView(destination).first(15), packet.data, true).validity,
            Announce::Validity::Malformed);
  Packet not_announce = packet;
  // The same payload under a non-announce packet type is also Malformed.
  not_announce.packet_type = Packet::DATA;
  EXPECT_EQ(Announce::validate(not_announce).validity, Announce::Validity::Malformed);

  // Random payloads of announce size under valid headers: rejected, never thrown.
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 148 to 347 bytes, with the flag alternating each round.
    Bytes noise = Cryptography::random_bytes(148 + static_cast<std::size_t>(round));
    EXPECT_FALSE(Announce::validate(destination, noise, round % 2 == 0).valid());
  }
}

TEST(Announce, RandomHashAndBuildArguments) {
  // Five prefix bytes followed by the clock in five big-endian bytes; 0xFFFFFFFFFF is the largest
  // clock that fits, so 1 << 40 throws, as do a four-byte prefix and a nine-byte hash.
  Bytes random_hash = Announce::make_random_hash(Bytes{1, 2, 3, 4, 5}, 0xFFFFFFFFFFull);
  EXPECT_EQ(random_hash, (Bytes{1, 2, 3, 4, 5, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(Announce::emission_timestamp(random_hash), 0xFFFFFFFFFFull);
  EXPECT_THROW(Announce::make_random_hash(Bytes{1, 2, 3, 4, 5}, 1ull << 40), std::invalid_argument);
  EXPECT_THROW(Announce::make_random_hash(Bytes{1, 2, 3, 4}, 0), std::invalid_argument);
  EXPECT_THROW(Announce::emission_timestamp(Bytes(9, 0)), std::invalid_argument);

  Identity identity;
  Bytes destination(16, 1);
  // A 9-byte name hash and a 31-byte ratchet are refused, where 10 and 32 bytes are accepted.
  EXPECT_THROW(Announce::build_data(identity, destination, Bytes(9, 0), random_hash), std::invalid_argument);
  EXPECT_THROW(Announce::build_data(identity, destination, Bytes(10, 0), random_hash, ByteView(Bytes(31, 0))),
               std::invalid_argument);
  // An identity built from a public key alone cannot sign, so building the announce is a logic
  // error.
  EXPECT_THROW(Announce::build_data(Identity::from_public_key(identity.get_public_key()), destination,
                                    Bytes(10, 0), random_hash),
               std::logic_error);
}
