/*
 * Checks the cryptographic primitives against cases from crypto.json and checks key handling with
 * freshly generated keys. Each vector test loops over one kind of case, tags failures with the
 * case name through SCOPED_TRACE, and compares the output with hex fields read by hex_field. The
 * remaining tests feed wrong lengths, tampered tokens or bad padding and expect either an
 * exception or an empty optional.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rns/crypto/ed25519.h"
#include "rns/crypto/hashes.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/pkcs7.h"
#include "rns/crypto/random.h"
#include "rns/crypto/token.h"
#include "rns/crypto/x25519.h"
#include "support/vectors.h"

using namespace RNS;
using namespace RNS::Cryptography;
using testing_support::cases_of_kind;
using testing_support::hex_field;

namespace {

// Returns a view of the first n bytes without copying. The callers pass 16 and 10, which fit
// inside a 32-byte SHA-256 digest, and n must not exceed the size of bytes.
ByteView prefix(const Bytes& bytes, std::size_t n) { return ByteView(bytes).first(n); }

}  // namespace

TEST(CryptoVectors, Sha256AndTruncations) {
  for (const auto& c : cases_of_kind("crypto.json", "sha256")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes input = hex_field(c, "input_hex");
    Bytes digest = sha256(input);
    EXPECT_EQ(digest, hex_field(c, "sha256_hex"));
    EXPECT_TRUE(equal(prefix(digest, 16), hex_field(c, "truncated_hash_16_hex")));
    EXPECT_TRUE(equal(prefix(digest, 10), hex_field(c, "first_10_bytes_hex")));
    // The concatenating form must agree however the input is split.
    std::size_t half = input.size() / 2;
    // For a 7-byte input half is 3, so the parts are bytes 0 to 2 and 3 to 6. An empty input gives
    // two empty parts, and sha256_concat must still return the plain digest.
    EXPECT_EQ(sha256_concat({ByteView(input).first(half), ByteView(input).subspan(half)}), digest);
  }
}

TEST(CryptoVectors, Sha512) {
  for (const auto& c : cases_of_kind("crypto.json", "sha512")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(sha512(hex_field(c, "input_hex")), hex_field(c, "sha512_hex"));
  }
}

TEST(CryptoVectors, HmacSha256) {
  for (const auto& c : cases_of_kind("crypto.json", "hmac_sha256")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(hmac_sha256(hex_field(c, "key_hex"), hex_field(c, "message_hex")),
              hex_field(c, "hmac_hex"));
  }
}

TEST(CryptoVectors, Hkdf) {
  for (const auto& c : cases_of_kind("crypto.json", "hkdf")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto length = c.at("length").get<std::size_t>();
    Bytes ikm = hex_field(c, "ikm_hex");
    Bytes okm = hex_field(c, "okm_hex");
    // Each case gives the salt as it is passed and the salt the derivation effectively uses. Both
    // must produce the same okm, so hkdf must treat the given salt exactly like that effective
    // one.
    EXPECT_EQ(hkdf(length, ikm, hex_field(c, "salt_hex"), hex_field(c, "context_hex")), okm);
    EXPECT_EQ(hkdf(length, ikm, hex_field(c, "effective_salt_hex"), hex_field(c, "context_hex")),
              okm);
  }
}

// Output past RFC 5869's 255 blocks (IFAC masks of large frames), computed with the reference's
// hkdf(length=8208, derive_from=bytes(range(16)), salt=bytes(range(64))).
TEST(CryptoVectors, HkdfBeyondTheRfcLimitWrapsTheCounterLikeTheReference) {
  // The salt holds the bytes 0 to 63, and the key material copies its first 16, which are 0 to 15;
  // these match the expressions in the comment above.
  Bytes ikm(16), salt(64);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  std::copy_n(salt.begin(), ikm.size(), ikm.begin());
  Bytes okm = hkdf(8208, ikm, salt);
  ASSERT_EQ(okm.size(), 8208u);
  // 8160 is 255 blocks of 32 bytes, so these 16 bytes open block 256. The hash of the whole output
  // also covers the 48 bytes past that limit.
  EXPECT_EQ(hexrep(ByteView(okm).subspan(8160, 16)), "377a8b09764279d2d57140cd6f48212e");
  EXPECT_EQ(hexrep(sha256(okm)), "91d48f61871136c1e5c3fd817eab520e4985594f13465cc9ad4a6ac2f87018aa");
  // The first 8160 bytes are the RFC output.
  EXPECT_EQ(Bytes(okm.begin(), okm.begin() + 8160), hkdf(8160, ikm, salt));
}

TEST(CryptoVectors, HkdfRejectsEmptyInputs) {
  Bytes ikm(32, 0x01);
  EXPECT_THROW(hkdf(0, ikm, {}), std::invalid_argument);
  EXPECT_THROW(hkdf(32, {}, {}), std::invalid_argument);
}

TEST(CryptoVectors, Pkcs7) {
  for (const auto& c : cases_of_kind("crypto.json", "pkcs7")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes data = hex_field(c, "data_hex");
    Bytes padded = hex_field(c, "padded_hex");
    EXPECT_EQ(PKCS7::pad(data), padded);
    EXPECT_EQ(padded.back(), c.at("pad_byte").get<int>());
    EXPECT_EQ(PKCS7::unpad(padded), data);
  }
  // bad_fill ends in 0x03, which claims three pad bytes of 0x03, but its byte at index 14 is 0x02.
  Bytes bad_fill(16, 0x03);
  bad_fill[14] = 0x02;
  // The other rejects are empty input, 15 bytes that do not fill a 16-byte block, a pad byte of 0,
  // and a pad byte of 0x11, which is 17 and longer than a block. unpad must return an empty
  // optional for each.
  for (const Bytes& bad : {Bytes{}, Bytes(15, 0x01), Bytes(16, 0x00), Bytes(16, 0x11), bad_fill}) {
    EXPECT_FALSE(PKCS7::unpad(bad).has_value()) << hexrep(bad);
  }
}

TEST(CryptoVectors, TokenEncryptsAndDecrypts) {
  for (const auto& c : cases_of_kind("crypto.json", "token")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Token token(hex_field(c, "key_hex"));
    Bytes plaintext = hex_field(c, "plaintext_hex");
    Bytes expected = hex_field(c, "token_hex");
    // Twice on the same Token: the reused cipher and MAC contexts must start afresh each call.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(token.encrypt(plaintext, hex_field(c, "iv_hex")), expected);
      EXPECT_EQ(token.decrypt(expected), plaintext);
    }
    EXPECT_EQ(expected.size(), Token::token_length(plaintext.size()));
    // Without an IV argument encrypt chooses its own, so the token differs from the fixed-IV one
    // but must still decrypt to the plaintext.
    Bytes random_iv_token = token.encrypt(plaintext);
    EXPECT_NE(random_iv_token, expected);
    EXPECT_EQ(token.decrypt(random_iv_token), plaintext);
  }
}

TEST(CryptoVectors, TokenRejectsTampering) {
  for (const auto& c : cases_of_kind("crypto.json", "token_reject")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    ASSERT_TRUE(c.at("must_fail").get<bool>());
    Token token(hex_field(c, "key_hex"));
    EXPECT_FALSE(token.decrypt(hex_field(c, "token_hex")).has_value());
  }
}

TEST(CryptoVectors, TokenRejectsBadKeysAndShortOrMisalignedTokens) {
  // None of these key lengths is accepted; the 64 bytes used below is the length this test shows
  // working.
  for (std::size_t length : {0, 16, 31, 48, 65}) {
    EXPECT_THROW(Token(Bytes(length, 0x42)), std::invalid_argument) << length;
  }
  Bytes key(64, 0x42);
  Token token(key);
  EXPECT_THROW(token.encrypt(Bytes{1, 2, 3}, Bytes(15, 0)), std::invalid_argument);
  // An authentic HMAC over a ciphertext that is not whole blocks must still fail cleanly.
  for (std::size_t body : {0, 16, 17, 40}) {
    Bytes forged = random_bytes(body);
    // The HMAC is keyed with the first 32 bytes of the 64-byte key, so the tag is authentic and
    // decrypt must reject on the body alone. The bodies are empty, one whole block, and 17 and 40
    // bytes, which are not multiples of 16.
    append(forged, hmac_sha256(ByteView(key).first(32), forged));
    EXPECT_FALSE(token.decrypt(forged).has_value()) << body;
  }
}

TEST(CryptoKeys, X25519ExchangeAgreesAndRefusesLowOrderPoints) {
  auto alice = X25519PrivateKey::generate();
  auto bob = X25519PrivateKey::generate();
  Bytes shared = alice.exchange(bob.public_key());
  EXPECT_EQ(shared.size(), 32u);
  EXPECT_EQ(shared, bob.exchange(alice.public_key()));
  auto reloaded = X25519PrivateKey::from_private_bytes(alice.private_bytes());
  EXPECT_EQ(reloaded.public_key(), alice.public_key());

  EXPECT_THROW(alice.exchange(X25519PublicKey::from_public_bytes(Bytes(32, 0))),
               std::runtime_error);
  // A 31-byte public key and a 33-byte private key are refused, one on either side of the 32-byte
  // size.
  EXPECT_THROW(X25519PublicKey::from_public_bytes(Bytes(31, 1)), std::invalid_argument);
  EXPECT_THROW(X25519PrivateKey::from_private_bytes(Bytes(33, 1)), std::invalid_argument);
}

TEST(CryptoKeys, Ed25519SignsAndVerifiesWithoutThrowing) {
  auto key = Ed25519PrivateKey::generate();
  Bytes message = to_bytes("message");
  Bytes signature = key.sign(message);
  const auto& public_key = key.public_key();
  // verify must return false, not throw, for a changed message, a 63-byte or empty signature, a
  // flipped bit, and a foreign public key made of 0xff bytes.
  EXPECT_TRUE(public_key.verify(signature, message));
  EXPECT_FALSE(public_key.verify(signature, to_bytes("messagf")));
  EXPECT_FALSE(public_key.verify(ByteView(signature).first(63), message));
  EXPECT_FALSE(public_key.verify({}, message));
  Bytes flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(public_key.verify(flipped, message));
  EXPECT_FALSE(Ed25519PublicKey::from_public_bytes(Bytes(32, 0xff)).verify(signature, message));
  // Signing is deterministic, so a key reloaded from private_bytes gives the identical signature;
  // 64 private bytes are refused.
  EXPECT_EQ(Ed25519PrivateKey::from_private_bytes(key.private_bytes()).sign(message), signature);
  EXPECT_THROW(Ed25519PrivateKey::from_private_bytes(Bytes(64, 1)), std::invalid_argument);
}
