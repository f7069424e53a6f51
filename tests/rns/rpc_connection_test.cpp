// The control socket's wire format against bytes Python's multiprocessing.connection produced:
// framing, and both sides of the HMAC challenge-response.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rns/msgpack.h"
#include "rpc/connection_codec.h"
#include "support/vectors.h"

namespace {

using RNS::Bytes;
using RNS::ByteView;
using RNS::from_hex;
using RNS::hexrep;
using RNS::rpc::FrameReader;
using RNS::rpc::Handshake;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::hex_field;

// The JSON vector file that case_named and cases_of_kind read from.
constexpr const char* kFile = "rpc_connection.json";

// One recorded message. The payload is the wire bytes after the 4-byte big-endian length prefix.
struct Message {
  std::string from;
  Bytes wire;     // with its length prefix
  Bytes payload;  // without
};

// The payload is formed by dropping the first four wire bytes, so each recorded wire entry must be
// at least 4 bytes long.
std::vector<Message> messages_of(const nlohmann::json& session) {
  std::vector<Message> out;
  for (const auto& item : session.at("messages")) {
    Bytes wire = from_hex(item.at("wire_hex").get<std::string>());
    out.push_back({item.at("from").get<std::string>(), wire, Bytes(wire.begin() + 4, wire.end())});
  }
  return out;
}

// The challenge a side sent in the recorded session, without "#CHALLENGE#".
Bytes challenge_sent_by(const std::vector<Message>& messages, const std::string& side) {
  for (const auto& message : messages) {
    if (message.from == side && RNS::as_text(message.payload).starts_with(RNS::rpc::CHALLENGE)) {
      return Bytes(message.payload.begin() + RNS::rpc::CHALLENGE.size(), message.payload.end());
    }
  }
  ADD_FAILURE() << side << " sent no challenge";
  return {};
}

// Plays one side of a recorded handshake: feeds it the other side's messages and expects exactly
// the recorded bytes back. Returns how many messages the handshake covered.
std::size_t replay(Handshake& handshake, const std::vector<Message>& messages, const std::string& side) {
  // The framed output of start() is queued first, so a side that opens the exchange has its first
  // message ready to match against the recording.
  std::vector<Bytes> sent;
  for (auto& message : handshake.start()) sent.push_back(RNS::rpc::frame(message));
  std::size_t index = 0;
  // Messages from the played side are matched in order against what it has queued. Messages from
  // the other side go to receive(), and their framed replies join the queue. The loop stops once
  // the handshake leaves RUNNING.
  for (; index < messages.size() && handshake.state() == Handshake::State::RUNNING; ++index) {
    const Message& message = messages[index];
    if (message.from == side) {
      if (sent.empty()) {
        ADD_FAILURE() << side << " should have sent " << hexrep(message.wire);
        break;
      }
      EXPECT_EQ(hexrep(sent.front()), hexrep(message.wire)) << "message " << index;
      sent.erase(sent.begin());
      continue;
    }
    for (auto& reply : handshake.receive(message.payload)) sent.push_back(RNS::rpc::frame(reply));
  }
  // What the last step sent (a verdict) is still to be matched.
  for (; index < messages.size() && messages[index].from == side && !sent.empty(); ++index) {
    EXPECT_EQ(hexrep(sent.front()), hexrep(messages[index].wire)) << "message " << index;
    sent.erase(sent.begin());
  }
  EXPECT_TRUE(sent.empty()) << "left unsent: " << sent.size();
  // Returns the index of the first message not covered, which the caller compares across both
  // sides.
  return index;
}

TEST(RpcConnection, BothSidesReplayAcceptedPythonSession) {
  const auto& session = case_named(kFile, "accepted_session");
  const Bytes key = hex_field(session, "authkey_hex");
  const auto messages = messages_of(session);

  // The listener gets the recorded challenge so its output matches the recording byte for byte; a
  // fresh random challenge would not.
  Handshake listener(Handshake::Role::LISTENER, key, challenge_sent_by(messages, "server"));
  const std::size_t covered = replay(listener, messages, "server");
  EXPECT_EQ(listener.state(), Handshake::State::AUTHENTICATED) << listener.failure();

  Handshake client(Handshake::Role::CLIENT, key, challenge_sent_by(messages, "client"));
  // Both sides must finish at the same message, leaving exactly the request and the response after
  // the handshake.
  EXPECT_EQ(replay(client, messages, "client"), covered);
  EXPECT_EQ(client.state(), Handshake::State::AUTHENTICATED) << client.failure();

  // After the handshake: the call and its answer, each one framed message.
  ASSERT_EQ(messages.size(), covered + 2);
  EXPECT_EQ(hexrep(RNS::rpc::frame(hex_field(session, "request_hex"))), hexrep(messages[covered].wire));
  EXPECT_EQ(hexrep(RNS::rpc::frame(hex_field(session, "response_hex"))), hexrep(messages[covered + 1].wire));
  // The request decodes to the map {"get": "link_count"}.
  EXPECT_EQ(RNS::unpack(messages[covered].payload),
            RNS::MsgpackValue(RNS::MsgpackValue::Map{{"get", "link_count"}}));
}

TEST(RpcConnection, ListenerRefusesAClientWithAnotherKeyAndTheClientLearnsIt) {
  const auto& session = case_named(kFile, "refused_client");
  const auto messages = messages_of(session);
  // The last recorded message is the failure verdict.
  ASSERT_EQ(messages.back().payload, RNS::to_bytes(RNS::rpc::FAILURE));

  Handshake listener(Handshake::Role::LISTENER, hex_field(session, "authkey_hex"), challenge_sent_by(messages, "server"));
  replay(listener, messages, "server");
  EXPECT_EQ(listener.state(), Handshake::State::REFUSED);

  // replay passes only if the client sends nothing beyond its recorded messages, so its own
  // challenge never goes on the wire and a fresh one is enough.
  Handshake client(Handshake::Role::CLIENT, hex_field(session, "client_authkey_hex"), RNS::rpc::new_challenge());
  replay(client, messages, "client");
  EXPECT_EQ(client.state(), Handshake::State::REFUSED);
  EXPECT_EQ(client.failure(), "the digest sent was rejected");
}

TEST(RpcConnection, ReaderCutsPythonStreamAtEverySplit) {
  const auto messages = messages_of(case_named(kFile, "accepted_session"));
  Bytes stream;
  std::vector<Bytes> expected;
  for (const auto& message : messages) {
    RNS::append(stream, message.wire);
    expected.push_back(message.payload);
  }
  // Chunk sizes of 1, 3 and 7 split the prefixes and payloads at many different points; the whole
  // stream as one chunk checks that several messages come out of a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    FrameReader reader(RNS::rpc::MAX_HANDSHAKE_MESSAGE);
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The final chunk is shortened to whatever is left of the stream.
      reader.feed(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (auto message = reader.next()) got.push_back(*message);
    }
    EXPECT_EQ(got, expected) << "chunks of " << chunk;
    // A stream made only of whole messages must leave nothing half-read.
    EXPECT_FALSE(reader.holds_partial());
  }
  for (const auto& item : case_named(kFile, "frame_headers").at("frames")) {
    // Payloads are all zeros and only their size matters; the 4-byte header and the total size are
    // checked against the recording.
    const Bytes framed = RNS::rpc::frame(Bytes(item.at("payload_size").get<std::size_t>(), 0));
    EXPECT_EQ(hexrep(ByteView(framed).first(4)), item.at("header_hex").get<std::string>());
    EXPECT_EQ(framed.size(), item.at("wire_size").get<std::size_t>());
  }
}

TEST(RpcConnection, ReaderRefusesLengthsOverItsLimitBeforeBuffering) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {from_hex("00000100"), false},          // 256: the handshake limit itself
      {from_hex("00000101"), true},           // one more
      {from_hex("ffffffff"), true},           // Python's marker for a 64-bit length
      {from_hex("7fffffff"), true},
  };
  // Only a header is fed, so an over-limit length must be refused from the header alone, before
  // any payload arrives. A length exactly at the limit is accepted and waits for its payload.
  for (const auto& [header, refused] : cases) {
    FrameReader reader(RNS::rpc::MAX_HANDSHAKE_MESSAGE);
    if (refused) {
      EXPECT_THROW(reader.feed(header), std::length_error) << hexrep(header);
    } else {
      EXPECT_NO_THROW(reader.feed(header)) << hexrep(header);
      EXPECT_FALSE(reader.next().has_value());
    }
  }
}

TEST(RpcConnection, DigestPrefixedChallengesGetPythonsAnswers) {
  const auto& vectors = case_named(kFile, "digest_prefixed_challenges");
  const Bytes key = hex_field(vectors, "authkey_hex");
  // The challenge is the message with the CHALLENGE prefix removed, and the answer for each digest
  // must equal the recorded one.
  for (const auto& item : vectors.at("challenges")) {
    const Bytes message = from_hex(item.at("challenge_message_hex").get<std::string>());
    const Bytes challenge(message.begin() + RNS::rpc::CHALLENGE.size(), message.end());
    const Bytes response = from_hex(item.at("response_hex").get<std::string>());
    SCOPED_TRACE(item.at("digest").get<std::string>());
    EXPECT_EQ(RNS::rpc::answer_challenge(key, challenge), response);
    EXPECT_TRUE(RNS::rpc::verify_answer(key, challenge, response));
    Bytes tampered = response;
    // Flipping the last bit of the answer must be enough to make verification fail.
    tampered.back() ^= 1;
    EXPECT_FALSE(RNS::rpc::verify_answer(key, challenge, tampered));
    EXPECT_FALSE(RNS::rpc::verify_answer(RNS::to_bytes("another key"), challenge, response));
  }
}

TEST(RpcConnection, OurTwoSidesAgreeAndMismatchedKeysFail) {
  struct Case {
    std::string listener_key;
    std::string client_key;
    Handshake::State outcome;
  };
  // Matching keys must authenticate both sides, and different keys must leave both refused.
  for (const Case& c : {Case{"k", "k", Handshake::State::AUTHENTICATED}, Case{"k", "x", Handshake::State::REFUSED}}) {
    Handshake listener(Handshake::Role::LISTENER, RNS::to_bytes(c.listener_key), RNS::rpc::new_challenge());
    Handshake client(Handshake::Role::CLIENT, RNS::to_bytes(c.client_key), RNS::rpc::new_challenge());
    std::vector<Bytes> to_client = listener.start();
    std::vector<Bytes> to_listener = client.start();
    // Messages go back and forth in rounds, and each round's replies become the next round's input
    // until no side has anything left to send.
    while (!to_client.empty() || !to_listener.empty()) {
      std::vector<Bytes> next_to_client;
      std::vector<Bytes> next_to_listener;
      for (auto& message : to_client) {
        // Once a side is no longer RUNNING, the rest of its incoming messages are not passed to
        // it.
        if (client.state() != Handshake::State::RUNNING) break;
        for (auto& reply : client.receive(message)) next_to_listener.push_back(std::move(reply));
      }
      for (auto& message : to_listener) {
        if (listener.state() != Handshake::State::RUNNING) break;
        for (auto& reply : listener.receive(message)) next_to_client.push_back(std::move(reply));
      }
      to_client = std::move(next_to_client);
      to_listener = std::move(next_to_listener);
    }
    EXPECT_EQ(listener.state(), c.outcome);
    EXPECT_EQ(client.state(), c.outcome);
  }
}

TEST(RpcConnection, MalformedChallengesAreRefusedNotAnswered) {
  const Bytes key = RNS::to_bytes("key");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#WELCOME#", "expected a challenge"},
      {"#CHALLENGE#short", "unsupported challenge"},
      {"#CHALLENGE#{sha1}0123456789012345678901234567890123456789", "unsupported challenge"},
  };
  for (const auto& [first, failure] : cases) {
    Handshake client(Handshake::Role::CLIENT, key, RNS::rpc::new_challenge());
    // A client sends nothing first; it waits for the listener's challenge.
    EXPECT_TRUE(client.start().empty());
    // A malformed challenge gets no answer: the client moves to REFUSED and sends nothing.
    EXPECT_TRUE(client.receive(RNS::as_bytes(first)).empty()) << first;
    EXPECT_EQ(client.state(), Handshake::State::REFUSED) << first;
    EXPECT_EQ(client.failure(), failure);
  }
  // A listener's challenge must be long enough, and the constructor rejects a short one.
  EXPECT_THROW(Handshake(Handshake::Role::LISTENER, key, RNS::to_bytes("too short")), std::invalid_argument);
}

}  // namespace
