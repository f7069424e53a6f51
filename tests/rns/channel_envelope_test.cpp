/*
 * Checks channel envelopes against reference vectors: pack must reproduce the reference bytes, and
 * unpack must recover type, sequence and payload, while malformed input unpacks to nothing.
 * Payload limits are checked twice. The first is the envelope's own length field, where pack
 * throws ME_TOO_BIG past MAX_PAYLOAD. The second is a ChannelEngine over a fake outlet, whose mdu
 * follows the link's and is capped by that same field.
 */
#include <gtest/gtest.h>

#include "channel/channel_engine.h"
#include "channel/channel_exception.h"
#include "channel/envelope.h"
#include "support/fake_channel_outlet.h"
#include "support/vectors.h"

using RNS::Bytes;
using RNS::CEType;
using RNS::ChannelException;
using RNS::Envelope;
using testing_support::cases_of_kind;
using testing_support::hex_field;

TEST(ChannelEnvelope, PacksAndUnpacksReferenceEnvelopes) {
  for (const auto& vector : cases_of_kind("channel.json", "envelope")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto msgtype = vector.at("msgtype").get<std::uint16_t>();
    const auto sequence = vector.at("sequence").get<std::uint16_t>();
    const Bytes payload = hex_field(vector, "payload_hex");
    const Bytes raw = hex_field(vector, "envelope_hex");
    EXPECT_EQ(Envelope::pack(msgtype, sequence, payload), raw);
    const auto unpacked = Envelope::unpack(raw);
    // Stops the case here, since the field checks below dereference the result.
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->msgtype, msgtype);
    EXPECT_EQ(unpacked->sequence, sequence);
    EXPECT_TRUE(RNS::equal(unpacked->payload, payload));
  }
}

TEST(ChannelEnvelope, RefusesShortAndMislabelledEnvelopes) {
  // Each refused input is shorter than the six-byte header or holds fewer or more payload bytes
  // than its length field declares; a bare header declaring zero bytes is accepted.
  for (const char* hex : {"", "0101000000", "01010000000268", "010100000001", "0101000000016869"}) {
    EXPECT_FALSE(Envelope::unpack(RNS::from_hex(hex))) << hex;
  }
  EXPECT_TRUE(Envelope::unpack(RNS::from_hex("010100000000")));
}

TEST(ChannelEnvelope, PayloadBeyondTheLengthFieldIsTooBig) {
  try {
    Envelope::pack(1, 0, Bytes(Envelope::MAX_PAYLOAD + 1));
    FAIL() << "no exception";
  } catch (const ChannelException& error) {
    EXPECT_EQ(error.type(), CEType::ME_TOO_BIG);
  }
  // The largest allowed payload packs to exactly six header bytes more than itself.
  EXPECT_EQ(Envelope::pack(1, 0, Bytes(Envelope::MAX_PAYLOAD)).size(), Envelope::MAX_PAYLOAD + 6);
}

TEST(ChannelEnvelope, ChannelLimitFollowsTheLinkMdu) {
  for (const auto& vector : cases_of_kind("channel.json", "channel_limit")) {
    testing_support::FakeChannelOutlet outlet(0.05, vector.at("link_mdu").get<std::size_t>());
    RNS::ChannelEngine channel(outlet);
    const auto max_payload = vector.at("max_payload").get<std::size_t>();
    EXPECT_EQ(channel.mdu(), vector.at("channel_mdu").get<std::size_t>());
    try {
      channel.send(0x0101, Bytes(max_payload + 1));
      FAIL() << "no exception";
    } catch (const ChannelException& error) {
      EXPECT_EQ(error.type(), CEType::ME_TOO_BIG);
    }
    EXPECT_TRUE(outlet.packets.empty());
    EXPECT_EQ(channel.send(0x0101, Bytes(max_payload)), 0) << "the refused message took no sequence";
    // A maximal payload makes an envelope exactly as large as the link mdu.
    EXPECT_EQ(outlet.last().envelope.size(), outlet.link_mdu);
  }
  testing_support::FakeChannelOutlet huge(0.05, 262063);
  EXPECT_EQ(RNS::ChannelEngine(huge).mdu(), 0xFFFFu) << "capped by the length field";
}
