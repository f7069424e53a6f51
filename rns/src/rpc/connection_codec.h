#pragma once

// The wire format of Python's multiprocessing.connection, which the reference's shared instance
// uses for its control socket: length-prefixed messages, and a mutual HMAC challenge-response
// before anything else. No I/O here: bytes in, bytes out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/bytes.h"

namespace RNS::rpc {

// One message on the wire: its length as a signed 32-bit big-endian integer, then the bytes.
// Throws std::length_error for a message too long for that prefix.
Bytes frame(ByteView message);

// Cuts a byte stream into messages. Python writes a prefix of -1 and a 64-bit length for
// messages over 2 GiB; those, and any message over the reader's limit, are refused.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Adds received bytes. Throws std::length_error when the next message announces a length
  // over the limit (nothing is buffered for it).
  void feed(ByteView data);
  // The next whole message, if one has arrived.
  std::optional<Bytes> next();
  void set_max_message(std::size_t max_message) { max_message_ = max_message; }
  // Whether bytes of an unfinished message are held.
  bool holds_partial() const { return buffer_.size() > consumed_; }

 private:
  void check_length() const;

  std::size_t max_message_;
  Bytes buffer_;
  std::size_t consumed_ = 0;
};

// Messages of the handshake are short; a longer one is refused before it is buffered.
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 256;

inline constexpr std::string_view CHALLENGE = "#CHALLENGE#";
inline constexpr std::string_view WELCOME = "#WELCOME#";
inline constexpr std::string_view FAILURE = "#FAILURE#";

// Random bytes in the challenges we send, after a "{sha256}" prefix.
inline constexpr std::size_t CHALLENGE_RANDOM_LENGTH = 40;
// Python's lower bound for a challenge (the random part of the 3.11 form).
inline constexpr std::size_t MIN_CHALLENGE_LENGTH = 20;

// A fresh challenge in the form newer Pythons send: "{sha256}" and 40 random bytes. A client of
// Python 3.11 answers it with the bare HMAC-MD5 of the whole, which verify_answer() accepts.
Bytes new_challenge();

// The answer to a challenge (the bytes after "#CHALLENGE#"). A 20-byte challenge (Python up to
// 3.11) gets the bare HMAC-MD5; a "{digest}"-prefixed one gets that prefix and the HMAC with
// that digest over the whole challenge, as newer Pythons answer. Empty for a challenge neither
// form fits or a digest outside Python's allowed set.
std::optional<Bytes> answer_challenge(ByteView authkey, ByteView challenge);

// Whether `response` answers `challenge`: a bare 16-byte HMAC-MD5, or "{digest}" and the HMAC
// with that digest (either works whatever form the challenge had).
bool verify_answer(ByteView authkey, ByteView challenge, ByteView response);

// One side of the mutual authentication multiprocessing.connection performs. The listener
// challenges first and then answers the client's challenge; the client does it the other way
// round. A side that refuses the other sends "#FAILURE#" (when it was the one challenging) and
// ends in REFUSED.
class Handshake {
 public:
  enum class Role { LISTENER, CLIENT };
  enum class State { RUNNING, AUTHENTICATED, REFUSED };

  // `challenge`: what this side sends after "#CHALLENGE#", normally new_challenge(); tests give
  // fixed bytes. Throws std::invalid_argument for one shorter than MIN_CHALLENGE_LENGTH.
  Handshake(Role role, Bytes authkey, Bytes challenge);

  // The messages to send first (the listener's challenge; nothing for a client).
  std::vector<Bytes> start();
  // Takes the next message from the other side and returns the messages to send in reply.
  std::vector<Bytes> receive(ByteView message);

  State state() const { return state_; }
  // Why the handshake was refused, for logs.
  const std::string& failure() const { return failure_; }

 private:
  enum class Step { DELIVER_AWAIT_ANSWER, ANSWER_AWAIT_CHALLENGE, ANSWER_AWAIT_VERDICT, DONE };

  void begin_next_phase(std::vector<Bytes>& out);
  void refuse(std::string why);

  Bytes authkey_;
  Bytes challenge_;  // what we sent after "#CHALLENGE#"
  std::vector<Step> phases_;
  std::size_t phase_ = 0;
  Step step_ = Step::DONE;
  State state_ = State::RUNNING;
  std::string failure_;
};

}  // namespace RNS::rpc
