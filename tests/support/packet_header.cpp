/*
 * Checks a raw packet against a test vector's header object. It compares every unpacked field,
 * checks that packing gives back the original bytes, and compares the hashable part and hashes,
 * first with the raw bytes kept and then with them cleared.
 */
#include "support/packet_header.h"

#include <gtest/gtest.h>

#include "rns/packet.h"
#include "support/vectors.h"

namespace testing_support {

void expect_header_matches(const RNS::Bytes& raw, const nlohmann::json& header) {
  auto packet = RNS::Packet::unpack(raw);
  // ASSERT returns on failure, so the checks below never dereference an empty optional. The hex
  // dump identifies the failing packet.
  ASSERT_TRUE(packet.has_value()) << RNS::hexrep(raw);
  EXPECT_EQ(raw[0], hex_field(header, "flags_hex").at(0));
  EXPECT_EQ(packet->ifac_flag, header.at("ifac_flag").get<int>() != 0);
  EXPECT_EQ(packet->header_type, header.at("header_type").get<int>());
  EXPECT_EQ(packet->context_flag, header.at("context_flag").get<int>());
  EXPECT_EQ(packet->transport_type, header.at("transport_type").get<int>());
  EXPECT_EQ(packet->destination_type, header.at("destination_type").get<int>());
  EXPECT_EQ(packet->packet_type, header.at("packet_type").get<int>());
  EXPECT_EQ(packet->hops, header.at("hops").get<int>());
  // A null transport id in the vector means that the header carries none.
  if (header.at("transport_id_hex").is_null()) {
    EXPECT_FALSE(packet->transport_id.has_value());
  } else {
    EXPECT_EQ(packet->transport_id, hex_field(header, "transport_id_hex"));
  }
  EXPECT_EQ(packet->destination_hash, hex_field(header, "destination_hash_hex"));
  EXPECT_EQ(packet->context, hex_field(header, "context_hex").at(0));
  EXPECT_EQ(packet->data, hex_field(header, "data_hex"));
  EXPECT_EQ(packet->raw, raw);

  EXPECT_EQ(packet->get_packed_flags(), raw[0]);
  EXPECT_EQ(packet->pack(), raw);
  RNS::Bytes hashable = hex_field(header, "hashable_part_hex");
  RNS::Bytes hash = hex_field(header, "packet_hash_hex");
  EXPECT_EQ(packet->get_hashable_part(), hashable);
  EXPECT_EQ(packet->get_hash(), hash);
  EXPECT_EQ(packet->getTruncatedHash(), hex_field(header, "truncated_packet_hash_hex"));
  // With raw cleared, these checks must come from the unpacked fields rather than the stored
  // bytes.
  packet->raw.clear();
  EXPECT_EQ(packet->get_hashable_part(), hashable);
  EXPECT_EQ(packet->get_hash(), hash);
}

}  // namespace testing_support
