// The channel and buffer vectors at the packet level: envelopes in Token-encrypted CHANNEL
// packets on a link, their proofs, and a reader reassembling what the reference's writer sent.
#include <gtest/gtest.h>

#include "channel/stream_data.h"
#include "rns/crypto/token.h"
#include "rns/link_crypto.h"
#include "rns/packet.h"
#include "support/vector_identities.h"
#include "support/vectors.h"

using namespace testing_support;

namespace {

// Builds the packed link packet for one envelope: DATA type with CHANNEL context, the envelope
// token-encrypted under the given IV so the result is deterministic and can be compared byte for
// byte with a vector.
RNS::Bytes channel_packet(const RNS::Bytes& link_id, RNS::Cryptography::Token& token, const RNS::Bytes& envelope,
                          const RNS::Bytes& iv) {
  return RNS::LinkCrypto::link_packet(link_id, RNS::Packet::DATA, RNS::Packet::CHANNEL, token.encrypt(envelope, iv)).pack();
}

}  // namespace

TEST(ChannelPackets, EnvelopesEncryptAndAreProvenAsTheReferenceDoes) {
  const auto& link = case_named("channel.json", "channel_link");
  // One token from the link's derived key serves every channel_packet case, and identity B signs
  // the proofs.
  RNS::Cryptography::Token token(hex_field(link, "derived_key_hex"));
  const RNS::Identity responder = vector_identity("B");
  for (const auto& item : cases_of_kind("channel.json", "channel_packet")) {
    SCOPED_TRACE(item.at("name").get<std::string>());
    const auto raw = hex_field(item, "raw_hex");
    EXPECT_EQ(channel_packet(hex_field(item, "link_id_hex"), token, hex_field(item, "envelope_hex"), hex_field(item, "iv_hex")),
              raw);
    auto packet = RNS::Packet::unpack(raw);
    ASSERT_TRUE(packet);
    EXPECT_EQ(token.decrypt(packet->data), hex_field(item, "envelope_hex"));
    EXPECT_EQ(packet->get_hash(), hex_field(item, "packet_hash_hex"));
    // The proof is built over the unpacked packet's own hash, so it also depends on the hash check
    // just above.
    auto proof = RNS::LinkCrypto::packet_proof_data(packet->get_hash(), responder.sig_prv());
    EXPECT_EQ(RNS::LinkCrypto::link_packet(hex_field(item, "link_id_hex"), RNS::Packet::PROOF, RNS::Packet::NONE, proof).pack(),
              hex_field(item, "proof_raw_hex"));
  }
}

TEST(ChannelPackets, ReaderReassemblesEveryBufferCaseFromThePackets) {
  for (const auto& item : cases_of_kind("buffer.json", "buffer_write")) {
    SCOPED_TRACE(item.at("name").get<std::string>());
    RNS::Cryptography::Token token(hex_field(item, "derived_key_hex"));
    RNS::Bytes reassembled;
    RNS::Bytes inflated;
    bool eof = false;
    for (const auto& step : item.at("steps")) {
      auto packet = RNS::Packet::unpack(hex_field(step, "packet_raw_hex"));
      ASSERT_TRUE(packet);
      auto envelope = token.decrypt(packet->data);
      ASSERT_TRUE(envelope);
      ASSERT_EQ(*envelope, hex_field(step, "envelope_hex"));
      // The first six decrypted bytes are the envelope header; the stream message is parsed from
      // the payload after them.
      auto message = RNS::StreamDataMessage::unpack(RNS::ByteView(*envelope).subspan(6));
      ASSERT_TRUE(message);
      RNS::ByteView content;
      // content() receives `inflated` as a work buffer shared by every step, so the resulting view
      // is appended at once, before the next step can reuse that buffer.
      ASSERT_TRUE(message->content(inflated, content));
      RNS::append(reassembled, content);
      // The end flag may come on any step, so it is accumulated and checked only after all steps
      // are read.
      eof = eof || message->eof;
    }
    EXPECT_EQ(reassembled, hex_field(item, "data_hex"));
    EXPECT_TRUE(eof);
  }
}
