// as Python's multiprocessing/connection.py: Connection.send_bytes/recv_bytes,
// deliver_challenge and answer_challenge (both the 3.11 form and the digest-prefixed one)

#include "rpc/connection_codec.h"

#include <array>
#include <limits>
#include <stdexcept>

#include <openssl/crypto.h>

#include "rns/crypto/hashes.h"
#include "rns/crypto/random.h"
#include "rns/error.h"

namespace RNS::rpc {

namespace {

// Every frame begins with a 4-byte big-endian length, and the writer and the reader both depend on
// this width.
constexpr std::size_t kHeaderLength = 4;
// Challenges of these lengths carry no digest name: 20 random bytes from Python up to 3.11, and
// 16 is a bare MD5 answer.
constexpr std::array<std::size_t, 2> kLegacyLengths{20, 16};

struct Digest {
  std::string_view python_name;
  const char* openssl_name;
};
// The digests Python's multiprocessing accepts in a "{name}" prefix.
constexpr std::array<Digest, 5> kAllowedDigests{{{"md5", "MD5"},
                                                 {"sha256", "SHA2-256"},
                                                 {"sha384", "SHA2-384"},
                                                 {"sha3_256", "SHA3-256"},
                                                 {"sha3_384", "SHA3-384"}}};
// This is the length of the longest allowed name ("sha3_256", "sha3_384"), so a closing brace is
// looked for only within the first 10 bytes: the opening brace, up to 8 name bytes and the closing
// brace.
constexpr std::size_t kMaxDigestNameLength = 8;

// A length of 20 or 16 marks a bare message, which is never checked for a "{name}" prefix, even
// when it begins with '{'.
bool is_legacy_length(std::size_t length) {
  return length == kLegacyLengths[0] || length == kLegacyLengths[1];
}

// "{name}" at the start of a message: the digest it names (nullptr when it names none we allow)
// and the length of the prefix. Nothing when the message has no such prefix.
struct Prefix {
  const Digest* digest;
  std::size_t length;
};
std::optional<Prefix> digest_prefix(ByteView message) {
  if (message.empty() || message[0] != '{') return std::nullopt;
  // Example: "{sha256}..." finds '}' at index 7, which gives the name "sha256" and a prefix length
  // of 8. A '}' beyond index 9 is never reached, so such a message counts as unprefixed.
  const std::size_t search_end = std::min(message.size(), kMaxDigestNameLength + 2);
  for (std::size_t close = 1; close < search_end; ++close) {
    if (message[close] != '}') continue;
    const std::string_view name = as_text(message.subspan(1, close - 1));
    for (const Digest& digest : kAllowedDigests) {
      if (digest.python_name == name) return Prefix{&digest, close + 1};
    }
    // The first '}' decides. A well-formed but unlisted name yields a null digest, which the
    // callers refuse instead of falling back to MD5.
    return Prefix{nullptr, close + 1};
  }
  return std::nullopt;
}

// The HMAC is keyed with authkey and taken over the whole challenge, its own "{name}" prefix
// included; the raw MAC follows the echoed prefix.
Bytes prefixed_mac(const Digest& digest, ByteView authkey, ByteView challenge) {
  Bytes out{'{'};
  append(out, as_bytes(digest.python_name));
  out.push_back('}');
  append(out, Cryptography::hmac(digest.openssl_name, authkey, challenge));
  return out;
}

bool starts_with(ByteView message, std::string_view prefix) {
  return message.size() >= prefix.size() && as_text(message.first(prefix.size())) == prefix;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, and a length mismatch fails before
// any comparison.
bool same_mac(ByteView expected, ByteView received) {
  return expected.size() == received.size() && CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace

Bytes frame(ByteView message) {
  // The limit is INT32_MAX, not UINT32_MAX, because the reader takes the prefix as signed, and a
  // longer length would read as negative.
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw LengthError("A control socket message of " + std::to_string(message.size()) + " bytes is too long");
  }
  const auto length = static_cast<std::uint32_t>(message.size());
  // Example: a 300-byte message gets the header 00 00 01 2C.
  Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  append(out, message);
  return out;
}

// Bytes already returned by next() are discarded only here, so next() can advance consumed_
// without shifting the buffer for each message.
void FrameReader::feed(ByteView data) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  append(buffer_, data);
  // As soon as a header is complete, an oversized announced length throws, without waiting for the
  // body.
  check_length();
}

// With fewer than 4 unread bytes there is no header yet, so nothing is checked.
void FrameReader::check_length() const {
  if (buffer_.size() - consumed_ < kHeaderLength) return;
  const std::uint8_t* header = buffer_.data() + consumed_;
  // The header is read as signed, so one with its top bit set, such as Python's -1 marker for a
  // 64-bit length, comes out negative and is refused.
  const auto length = static_cast<std::int32_t>(std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                                std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]});
  if (length < 0 || static_cast<std::size_t>(length) > max_message_) {
    throw LengthError("A control socket message announced " +
                            (length < 0 ? std::string("more than 2 GiB") : std::to_string(length) + " bytes") +
                            ", over the limit of " + std::to_string(max_message_));
  }
}

std::optional<Bytes> FrameReader::next() {
  // The check is repeated here because set_max_message may have lowered the limit after the header
  // was fed.
  check_length();
  if (buffer_.size() - consumed_ < kHeaderLength) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + consumed_;
  const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                             std::size_t{header[2]} << 8 | std::size_t{header[3]};
  // Subtracting before comparing avoids overflow. An incomplete body leaves consumed_ unchanged,
  // so a later call after more feed() can retry.
  if (buffer_.size() - consumed_ - kHeaderLength < length) return std::nullopt;
  auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + kHeaderLength);
  Bytes message(start, start + static_cast<std::ptrdiff_t>(length));
  consumed_ += kHeaderLength + length;
  // Once every byte is consumed the buffer is reset here, so a reader fed whole frames never
  // relies on feed() to compact it.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return message;
}

// ---------------------------------------------------------------------------------------------

std::optional<Bytes> answer_challenge(ByteView authkey, ByteView challenge) {
  // Shorter challenges are refused outright, and a 20-byte one is always answered with the bare
  // HMAC-MD5, even if it begins with '{'.
  if (challenge.size() < MIN_CHALLENGE_LENGTH) return std::nullopt;
  if (!is_legacy_length(challenge.size())) {
    if (auto prefix = digest_prefix(challenge)) {
      // A named but unlisted digest gets no answer at all, not an MD5 one.
      if (prefix->digest == nullptr) return std::nullopt;
      return prefixed_mac(*prefix->digest, authkey, challenge);
    }
  }
  // No digest named: Python up to 3.11 answers any challenge this way.
  return Cryptography::hmac("MD5", authkey, challenge);
}

bool verify_answer(ByteView authkey, ByteView challenge, ByteView response) {
  // A 16- or 20-byte response is compared with the 16-byte HMAC-MD5 of the challenge. same_mac
  // also compares sizes, so only a 16-byte response can match.
  if (is_legacy_length(response.size())) return same_mac(Cryptography::hmac("MD5", authkey, challenge), response);
  auto prefix = digest_prefix(response);
  if (!prefix || prefix->digest == nullptr) return false;
  // The MAC is taken over the challenge exactly as it was sent and compared with what follows the
  // response's "{name}" prefix.
  return same_mac(Cryptography::hmac(prefix->digest->openssl_name, authkey, challenge),
                  response.subspan(prefix->length));
}

// ---------------------------------------------------------------------------------------------

Bytes new_challenge() { return concat(as_bytes("{sha256}"), Cryptography::random_bytes(CHALLENGE_RANDOM_LENGTH)); }

Handshake::Handshake(Role role, Bytes authkey, Bytes challenge)
    : authkey_(std::move(authkey)), challenge_(std::move(challenge)) {
  // answer_challenge refuses anything shorter than this, so a shorter challenge could never be
  // answered.
  if (challenge_.size() < MIN_CHALLENGE_LENGTH) {
    throw InvalidArgumentError("A control socket challenge has at least " + std::to_string(MIN_CHALLENGE_LENGTH) +
                                " bytes");
  }
  // phases_ fixes the order of the two halves, and phase_ indexes into it. The listener verifies
  // the client first and then answers; the client does the reverse.
  if (role == Role::LISTENER) {
    phases_ = {Step::DELIVER_AWAIT_ANSWER, Step::ANSWER_AWAIT_CHALLENGE};
  } else {
    phases_ = {Step::ANSWER_AWAIT_CHALLENGE, Step::DELIVER_AWAIT_ANSWER};
  }
}

// Must be called before receive(), because until then step_ is DONE and receive() throws. A call
// also resets phase_ to the first half.
std::vector<Bytes> Handshake::start() {
  std::vector<Bytes> out;
  phase_ = 0;
  begin_next_phase(out);
  return out;
}

void Handshake::begin_next_phase(std::vector<Bytes>& out) {
  // Reaching the end of phases_ means both halves passed, and no message is added for that.
  if (phase_ == phases_.size()) {
    step_ = Step::DONE;
    state_ = State::AUTHENTICATED;
    return;
  }
  step_ = phases_[phase_];
  // A challenging half opens by sending "#CHALLENGE#" followed by challenge_. An answering half
  // sends nothing and waits for the peer's challenge.
  if (step_ == Step::DELIVER_AWAIT_ANSWER) out.push_back(concat(as_bytes(CHALLENGE), challenge_));
}

// Setting step_ to DONE makes any further receive() throw StateError.
void Handshake::refuse(std::string why) {
  step_ = Step::DONE;
  state_ = State::REFUSED;
  failure_ = std::move(why);
}

std::vector<Bytes> Handshake::receive(ByteView message) {
  std::vector<Bytes> out;
  switch (step_) {
    case Step::DELIVER_AWAIT_ANSWER:
      // Only the challenging side reports a failure to its peer with "#FAILURE#". Refusals in the
      // answering steps send nothing.
      if (!verify_answer(authkey_, challenge_, message)) {
        out.push_back(to_bytes(FAILURE));
        refuse("the digest received was wrong");
        break;
      }
      out.push_back(to_bytes(WELCOME));
      // After "#WELCOME#" the next half may add its own challenge straight away, so one receive()
      // can return two messages.
      ++phase_;
      begin_next_phase(out);
      break;
    case Step::ANSWER_AWAIT_CHALLENGE: {
      if (!starts_with(message, CHALLENGE)) {
        refuse("expected a challenge");
        break;
      }
      // The bytes after "#CHALLENGE#" are answered, and this side then waits for the peer's
      // verdict on that answer.
      auto answer = answer_challenge(authkey_, message.subspan(CHALLENGE.size()));
      if (!answer) {
        refuse("unsupported challenge");
        break;
      }
      out.push_back(std::move(*answer));
      step_ = Step::ANSWER_AWAIT_VERDICT;
      break;
    }
    case Step::ANSWER_AWAIT_VERDICT:
      // Anything other than exactly "#WELCOME#", "#FAILURE#" included, ends in refusal.
      if (as_text(message) != WELCOME) {
        refuse("the digest sent was rejected");
        break;
      }
      ++phase_;
      begin_next_phase(out);
      break;
    case Step::DONE:
      throw StateError("The control socket handshake has already ended");
  }
  return out;
}

}  // namespace RNS::rpc
