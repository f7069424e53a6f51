/*
 * Checks Identity against identity.json: keys and hashes derived from a private key, signatures,
 * encryption to an identity or to a ratchet key, random hashes, and key files. It also checks that
 * wrong sizes, missing private keys and damaged files are refused. The last test drives
 * load_or_create_storage_identity, which moves a file holding no valid key aside under a
 * timestamped name, reports that through the warning callback and writes a new key at the path.
 * Files live in a TempDir for each test or case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rns/crypto/hkdf.h"
#include "rns/identity.h"
#include "rns/identity_file.h"
#include "support/temp_dir.h"
#include "support/vector_identities.h"
#include "support/vectors.h"

using namespace RNS;
using Cryptography::X25519PrivateKey;
using Cryptography::X25519PublicKey;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::hex_field;
using testing_support::vector_identity;

namespace {

// Builds the recipient with its private key from recipient_private_key_hex, so the tests can
// decrypt as well as encrypt.
Identity identity_named(const nlohmann::json& c) {
  return Identity::from_bytes(hex_field(c, "recipient_private_key_hex"));
}

// A scratch directory removed when the test ends.
using testing_support::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty result.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(IdentityVectors, KeysHashesAndFiles) {
  TempDir dir;
  for (const auto& c : cases_of_kind("identity.json", "identity")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Bytes private_key = hex_field(c, "private_key_hex");
    Identity identity = Identity::from_bytes(private_key);
    EXPECT_TRUE(identity.has_private_key());
    EXPECT_EQ(identity.get_private_key(), private_key);
    EXPECT_EQ(identity.get_public_key(), hex_field(c, "public_key_hex"));
    EXPECT_EQ(identity.pub().public_bytes(), hex_field(c, "x25519_public_hex"));
    EXPECT_EQ(identity.sig_pub().public_bytes(), hex_field(c, "ed25519_public_hex"));
    EXPECT_EQ(identity.prv().private_bytes(), hex_field(c, "x25519_private_hex"));
    EXPECT_EQ(identity.sig_prv().private_bytes(), hex_field(c, "ed25519_seed_hex"));
    EXPECT_EQ(identity.hash(), hex_field(c, "identity_hash_hex"));
    EXPECT_EQ(identity.hexhash(), c.at("hexhash").get<std::string>());

    // A public-only identity must hash the same as the full one, so the hash depends on the public
    // key alone.
    Identity public_only = Identity::from_public_key(hex_field(c, "public_key_hex"));
    EXPECT_FALSE(public_only.has_private_key());
    EXPECT_EQ(public_only.hash(), identity.hash());

    // to_file must write exactly the vector's file bytes and leave the file readable and writable
    // by its owner only (mode 0600).
    std::string path = (dir / c.at("name").get<std::string>()).string();
    ASSERT_TRUE(identity.to_file(path));
    EXPECT_EQ(read_file(path), hex_field(c, "file_bytes_hex"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = Identity::from_file(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->get_private_key(), private_key);
  }
}

TEST(IdentityVectors, Signatures) {
  for (const auto& c : cases_of_kind("identity.json", "signature")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Identity identity = vector_identity(c.at("identity").get<std::string>());
    Bytes message = hex_field(c, "message_hex");
    Bytes signature = hex_field(c, "signature_hex");
    // Signing is deterministic, so the signature must equal the vector; verification uses an
    // identity that holds only the public key.
    EXPECT_EQ(identity.sign(message), signature);
    Identity verifier = Identity::from_public_key(identity.get_public_key());
    EXPECT_TRUE(verifier.validate(signature, message));
    // Whether the flipped signature still validates comes from the case itself, not from a fixed
    // expectation.
    EXPECT_EQ(verifier.validate(hex_field(c, "flipped_signature_hex"), message),
              c.at("flipped_signature_valid").get<bool>());
  }
}

TEST(IdentityVectors, EncryptionToIdentity) {
  for (const auto& c : cases_of_kind("identity.json", "identity_encrypt")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Identity recipient = identity_named(c);
    ASSERT_EQ(recipient.hash(), hex_field(c, "recipient_identity_hash_hex"));
    auto ephemeral = X25519PrivateKey::from_private_bytes(hex_field(c, "ephemeral_private_hex"));
    // The ephemeral private key and the recipient's X25519 public key give the shared secret, and
    // a 64-byte HKDF of it with the case's salt gives the derived key.
    Bytes shared = ephemeral.exchange(recipient.pub());
    EXPECT_EQ(shared, hex_field(c, "shared_secret_hex"));
    EXPECT_EQ(Cryptography::hkdf(64, shared, hex_field(c, "hkdf_salt_hex")),
              hex_field(c, "derived_key_hex"));

    Bytes plaintext = hex_field(c, "plaintext_hex");
    Bytes ciphertext = hex_field(c, "ciphertext_hex");
    Identity sender_view = Identity::from_public_key(recipient.get_public_key());
    EXPECT_EQ(sender_view.encrypt(plaintext, std::nullopt, ephemeral, hex_field(c, "iv_hex")),
              ciphertext);
    EXPECT_EQ(recipient.decrypt(ciphertext), plaintext);
    EXPECT_EQ(recipient.decrypt(sender_view.encrypt(plaintext)), plaintext);
  }
}

TEST(IdentityVectors, EncryptionToRatchet) {
  const auto& c = case_named("identity.json", "encrypt_to_B_with_ratchet");
  Identity recipient = identity_named(c);
  auto ratchet = X25519PrivateKey::from_private_bytes(hex_field(c, "ratchet_private_hex"));
  Bytes ratchet_public = hex_field(c, "ratchet_public_hex");
  ASSERT_EQ(ratchet.public_key().public_bytes(), ratchet_public);
  EXPECT_EQ(Identity::get_ratchet_id(ratchet_public), hex_field(c, "ratchet_id_hex"));

  auto ephemeral = X25519PrivateKey::from_private_bytes(hex_field(c, "ephemeral_private_hex"));
  Bytes plaintext = hex_field(c, "plaintext_hex");
  Bytes ciphertext = hex_field(c, "ciphertext_hex");
  EXPECT_EQ(recipient.encrypt(plaintext, ByteView(ratchet_public), ephemeral, hex_field(c, "iv_hex")),
            ciphertext);

  auto other_ratchet = X25519PrivateKey::generate();
  // The unrelated ratchet comes first, so decrypt must try past it; the ratchet_id out-parameter
  // reports the one that opened the token.
  std::vector<X25519PrivateKey> ratchets{other_ratchet, ratchet};
  Bytes ratchet_id;
  EXPECT_EQ(recipient.decrypt(ciphertext, ratchets, false, &ratchet_id), plaintext);
  EXPECT_EQ(ratchet_id, hex_field(c, "ratchet_id_hex"));
  // Whether the identity key alone opens a ratchet token is taken from the case's
  // decrypts_with_base_key flag.
  EXPECT_EQ(recipient.decrypt(ciphertext).has_value(), c.at("decrypts_with_base_key").get<bool>());

  // Enforced ratchets refuse what only the identity key opens.
  Bytes to_base_key = recipient.encrypt(plaintext);
  EXPECT_EQ(recipient.decrypt(to_base_key, ratchets), plaintext);
  EXPECT_FALSE(recipient.decrypt(to_base_key, ratchets, true).has_value());

  const auto& reject = case_named("identity.json", "decrypt_reject_tampered");
  ASSERT_TRUE(reject.at("must_fail").get<bool>());
  EXPECT_FALSE(recipient.decrypt(hex_field(reject, "ciphertext_hex"), ratchets).has_value());
}

TEST(IdentityVectors, RandomHash) {
  for (const auto& c : cases_of_kind("identity.json", "random_hash")) {
    EXPECT_EQ(Identity::truncated_hash(hex_field(c, "random_bytes_hex")), hex_field(c, "random_hash_hex"));
  }
  EXPECT_EQ(Identity::get_random_hash().size(), 16u);
  // Two fresh random hashes are 16 bytes each and must differ.
  EXPECT_NE(Identity::get_random_hash(), Identity::get_random_hash());
}

TEST(Identity, RejectsBadKeysFilesAndTokens) {
  // Private keys of 63 bytes and public keys of 65 bytes are refused; the file sizes below show 64
  // bytes as the expected length.
  EXPECT_THROW(Identity::from_bytes(Bytes(63, 1)), std::invalid_argument);
  EXPECT_THROW(Identity::from_public_key(Bytes(65, 1)), std::invalid_argument);

  TempDir dir;
  EXPECT_FALSE(Identity::from_file((dir / "missing").string()).has_value());
  for (std::size_t size : {0, 63, 65}) {
    std::string path = (dir / ("size_" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    EXPECT_FALSE(Identity::from_file(path).has_value()) << size;
  }
  // A path inside a directory that does not exist makes to_file return false instead of throwing.
  EXPECT_FALSE(Identity().to_file((dir / "no_such_dir/identity").string()));

  // A default Identity holds private keys: it gives the public key for public_only and decrypts
  // below.
  Identity identity;
  Identity public_only = Identity::from_public_key(identity.get_public_key());
  // Operations that need the private key throw logic_error on a public-only identity, while a
  // 31-byte ratchet key is rejected as an invalid argument.
  EXPECT_THROW(public_only.sign(to_bytes("x")), std::logic_error);
  EXPECT_THROW(public_only.get_private_key(), std::logic_error);
  EXPECT_THROW(public_only.decrypt(Bytes(100, 1)), std::logic_error);
  EXPECT_THROW(public_only.encrypt(to_bytes("x"), ByteView(Bytes(31, 1))), std::invalid_argument);

  for (std::size_t size : {0, 32, 33, 64, 80}) {
    // Tokens from 0 to 80 bytes of zeros fail with an empty optional, not an exception.
    EXPECT_FALSE(identity.decrypt(Bytes(size, 0)).has_value()) << size;
  }
  // A valid token behind a low-order ephemeral key must fail quietly, not throw.
  Bytes low_order = identity.encrypt(to_bytes("hello"));
  std::fill(low_order.begin(), low_order.begin() + 32, 0);
  EXPECT_FALSE(identity.decrypt(low_order).has_value());
}

// The stack's own key in its storage, which only the stack writes: a file there that holds no
// key is kept aside, with a warning, before a new key is made (the reference makes one).
TEST(StorageIdentity, FileWithoutAKeyIsKeptAsideWithAWarningBeforeANewOne) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string content;
  };
  // Each content is something other than a 64-byte key: empty, one byte short or one byte long.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", std::string(63, 'k')},
      {"too long", std::string(65, 'k')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "transport_identity";
    std::ofstream(path, std::ios::binary) << c.content;
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& warning) { warnings.push_back(warning); };
    // A new identity is created, and the file at the path must now load back with its public key.
    const Identity created = load_or_create_storage_identity(path, warn);
    EXPECT_EQ(Identity::from_file(path.string())->get_public_key(), created.get_public_key()) << c.name;

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("transport_identity.corrupt-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << c.name;
    // Only the length of the kept name is checked against the timestamp pattern; its digits are
    // not.
    EXPECT_EQ(kept[0].filename().string().size(), std::string("transport_identity.corrupt-YYYYmmddTHHMMSS").size());
    std::ifstream old(kept[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), c.content) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    // The single warning must name the damaged path first and mention where the old content was
    // moved.
    EXPECT_TRUE(warnings[0].starts_with("The identity file " + path.string())) << warnings[0];
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];

    // Damaged again: the first copy stays, the second gets a name of its own.
    std::ofstream(path, std::ios::binary) << "again";
    (void)load_or_create_storage_identity(path, warn);
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      copies += entry.path().filename().string().starts_with("transport_identity.corrupt-") ? 1 : 0;
    }
    // After a second damage and load, two corrupt copies must exist side by side.
    EXPECT_EQ(copies, 2u) << c.name;
  }
}
