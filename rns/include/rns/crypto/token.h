#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "rns/bytes.h"

namespace RNS::Cryptography {

// The reference's cut-down Fernet (RNS/Cryptography/Token.py, Token):
//   token = IV (16) || AES-CBC(PKCS7(plaintext)) || HMAC-SHA256(IV || ciphertext) (32)
// A 64-byte key gives AES-256-CBC with key[0:32] as the HMAC key and key[32:64] as the AES key;
// a 32-byte key gives AES-128-CBC split 16/16.
//
// The cipher and MAC contexts are keyed once at construction and reused by every call, so a
// Token is meant to live as long as its key (one per link). Calls mutate those contexts: use one
// Token per thread.
class Token {
 public:
  static constexpr std::size_t IV_LENGTH = 16;
  static constexpr std::size_t HMAC_LENGTH = 32;
  static constexpr std::size_t BLOCKSIZE = 16;
  // IV and HMAC; padding comes on top.
  static constexpr std::size_t TOKEN_OVERHEAD = IV_LENGTH + HMAC_LENGTH;

  // Throws std::invalid_argument for any key length other than 32 or 64 bytes.
  explicit Token(ByteView key);
  ~Token();
  Token(Token&&) noexcept;
  Token& operator=(Token&&) noexcept;

  // Size of the token for a plaintext of this length.
  static constexpr std::size_t token_length(std::size_t plaintext_length) {
    return IV_LENGTH + (plaintext_length / BLOCKSIZE + 1) * BLOCKSIZE + HMAC_LENGTH;
  }

  // With a fresh random IV.
  Bytes encrypt(ByteView plaintext);
  // With the given 16-byte IV (reproducible tokens for tests); throws std::invalid_argument for
  // any other IV length.
  Bytes encrypt(ByteView plaintext, ByteView iv);

  // Empty unless the token is longer than 32 bytes, its HMAC matches (checked first, in
  // constant time) and the ciphertext decrypts with valid padding.
  std::optional<Bytes> decrypt(ByteView token);

  // The same into memory the caller holds, so a packet is sealed where it will be sent and
  // opened where it is read: encrypt_into writes token_length(plaintext.size()) bytes and
  // returns that length; decrypt_into writes at most token.size() bytes and returns how many.
  std::size_t encrypt_into(ByteView plaintext, std::uint8_t* out);
  std::optional<std::size_t> decrypt_into(ByteView token, std::uint8_t* out);

 private:
  static void check_plaintext_length(ByteView plaintext);
  std::size_t seal(ByteView plaintext, ByteView iv, std::uint8_t* token);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace RNS::Cryptography
