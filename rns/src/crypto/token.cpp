/*
 * Authenticated encryption laid out as IV, then AES-CBC ciphertext, then HMAC-SHA256 over both.
 * The constructor splits the key, prepares one encryption and one decryption context, and keys one
 * MAC context. Each operation then only resets the IV or restarts the MAC, so one Token serves
 * packet after packet. Because calls change these shared contexts, one Token must not be used from
 * two threads at once.
 */
#include "rns/crypto/token.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypto/openssl.h"
#include "rns/crypto/random.h"
#include "rns/error.h"

namespace RNS::Cryptography {

using namespace detail;

struct Token::Impl {
  CipherCtxPtr encryptor = owned<CipherCtxPtr>(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new");
  CipherCtxPtr decryptor = owned<CipherCtxPtr>(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new");
  MacCtxPtr mac = owned<MacCtxPtr>(EVP_MAC_CTX_new(hmac_mac()), "EVP_MAC_CTX_new");

  // HMAC-SHA256 of the parts into out (32 bytes), on the key set at construction.
  void authenticate(ByteView data, std::uint8_t* out) {
    // A null key restarts the MAC with the key it already has (no re-keying per call).
    check(EVP_MAC_init(mac.get(), nullptr, 0, nullptr), "HMAC restart");
    check(EVP_MAC_update(mac.get(), data.data(), data.size()), "HMAC update");
    std::size_t written = 0;
    check(EVP_MAC_final(mac.get(), out, &written, HMAC_LENGTH), "HMAC final");
  }
};

Token::Token(ByteView key) : impl_(std::make_unique<Impl>()) {
  const EVP_CIPHER* cipher = nullptr;
  // The key length picks the cipher: 64 bytes give a 32-byte HMAC key and an AES-256 key, and 32
  // bytes give a 16-byte HMAC key and an AES-128 key.
  if (key.size() == 64) {
    cipher = aes_256_cbc();
  } else if (key.size() == 32) {
    cipher = aes_128_cbc();
  } else {
    throw InvalidArgumentError("Token key must be 32 or 64 bytes, got " +
                                std::to_string(key.size()));
  }
  std::size_t half = key.size() / 2;
  ByteView signing_key = key.first(half);
  ByteView encryption_key = key.subspan(half);

  // The IV is left null here; seal and decrypt_into set it on each call.
  check(EVP_EncryptInit_ex2(impl_->encryptor.get(), cipher, encryption_key.data(), nullptr,
                            nullptr),
        "AES encrypt init");
  check(EVP_DecryptInit_ex2(impl_->decryptor.get(), cipher, encryption_key.data(), nullptr,
                            nullptr),
        "AES decrypt init");

  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(impl_->mac.get(), signing_key.data(), signing_key.size(), params),
        "HMAC init");
}

Token::~Token() = default;
Token::Token(Token&&) noexcept = default;
Token& Token::operator=(Token&&) noexcept = default;

Bytes Token::encrypt(ByteView plaintext) {
  std::array<std::uint8_t, IV_LENGTH> iv;
  random_fill(iv);
  return encrypt(plaintext, iv);
}

Bytes Token::encrypt(ByteView plaintext, ByteView iv) {
  if (iv.size() != IV_LENGTH) throw InvalidArgumentError("Token IV must be 16 bytes");
  check_plaintext_length(plaintext);
  Bytes token(token_length(plaintext.size()));
  seal(plaintext, iv, token.data());
  return token;
}

std::size_t Token::encrypt_into(ByteView plaintext, std::uint8_t* out) {
  check_plaintext_length(plaintext);
  std::array<std::uint8_t, IV_LENGTH> iv;
  random_fill(iv);
  return seal(plaintext, iv, out);
}

void Token::check_plaintext_length(ByteView plaintext) {
  // The two-block margin keeps the padded length within the int that the EVP calls take.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 2 * BLOCKSIZE) {
    throw InvalidArgumentError("Token plaintext too long");
  }
}

std::size_t Token::seal(ByteView plaintext, ByteView iv, std::uint8_t* token) {
  // The IV goes first in the token and is covered by the MAC.
  std::memcpy(token, iv.data(), IV_LENGTH);
  EVP_CIPHER_CTX* encryptor = impl_->encryptor.get();
  // Null cipher and key keep the prepared key schedule; only the IV changes.
  check(EVP_EncryptInit_ex2(encryptor, nullptr, nullptr, iv.data(), nullptr), "AES IV");
  std::uint8_t* ciphertext = token + IV_LENGTH;
  int written = 0;
  check(EVP_EncryptUpdate(encryptor, ciphertext, &written, plaintext.data(), static_cast<int>(plaintext.size())),
        "AES encrypt");
  int final_written = 0;
  check(EVP_EncryptFinal_ex(encryptor, ciphertext + written, &final_written), "AES encrypt final");

  // With padding, the ciphertext is the plaintext rounded up to the next whole block: 20 bytes
  // give 32, so the token is 16 + 32 + 32 = 80 bytes.
  const std::size_t signed_length = IV_LENGTH + static_cast<std::size_t>(written + final_written);
  impl_->authenticate(ByteView(token, signed_length), token + signed_length);
  return signed_length + HMAC_LENGTH;
}

std::optional<Bytes> Token::decrypt(ByteView token) {
  // Decryption with padding never yields more than its input.
  Bytes plaintext(token.size());
  auto length = decrypt_into(token, plaintext.data());
  if (!length) return std::nullopt;
  plaintext.resize(*length);
  return plaintext;
}

std::optional<std::size_t> Token::decrypt_into(ByteView token, std::uint8_t* out) {
  // A token no longer than the MAC has nothing to authenticate.
  if (token.size() <= HMAC_LENGTH) return std::nullopt;
  ByteView signed_part = token.first(token.size() - HMAC_LENGTH);
  ByteView received_hmac = token.last(HMAC_LENGTH);
  std::array<std::uint8_t, HMAC_LENGTH> expected_hmac;
  // The MAC is checked before any decryption and compared in constant time, so a tampered token
  // never reaches the cipher.
  impl_->authenticate(signed_part, expected_hmac.data());
  if (CRYPTO_memcmp(expected_hmac.data(), received_hmac.data(), HMAC_LENGTH) != 0) {
    return std::nullopt;
  }

  // Checked after the MAC: a short token with a valid MAC still carries no IV.
  if (signed_part.size() < IV_LENGTH) return std::nullopt;
  ByteView iv = signed_part.first(IV_LENGTH);
  ByteView ciphertext = signed_part.subspan(IV_LENGTH);
  // CBC ciphertext with padding is a nonzero multiple of the block, and its size must also fit the
  // int length.
  if (ciphertext.empty() || ciphertext.size() % BLOCKSIZE != 0 ||
      ciphertext.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }

  EVP_CIPHER_CTX* decryptor = impl_->decryptor.get();
  check(EVP_DecryptInit_ex2(decryptor, nullptr, nullptr, iv.data(), nullptr), "AES IV");
  int written = 0;
  check(EVP_DecryptUpdate(decryptor, out, &written, ciphertext.data(), static_cast<int>(ciphertext.size())),
        "AES decrypt");
  int final_written = 0;
  // A wrong final block fails here and leaves an entry on OpenSSL's error queue.
  if (EVP_DecryptFinal_ex(decryptor, out + written, &final_written) != 1) {
    ERR_clear_error();  // bad padding under a valid HMAC: an answer, not an error
    return std::nullopt;
  }
  // Shorter than the ciphertext by the 1 to 16 padding bytes just stripped.
  return static_cast<std::size_t>(written + final_written);
}

}  // namespace RNS::Cryptography
