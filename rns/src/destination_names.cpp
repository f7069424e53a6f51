/*
 * Builds destination names and hashes. The app name and aspects are joined with dots. The name
 * hash is a truncated SHA-256 of that joined name. The destination hash is a truncated SHA-256 of
 * the name hash, followed by the identity's hash when there is one.
 */
#include "rns/destination_names.h"

#include <stdexcept>

#include "rns/crypto/hashes.h"
#include "rns/error.h"

namespace RNS {

namespace {

// A dot inside a part would make the joined name ambiguous, so any part containing one is
// rejected.
void check_name_part(const std::string& part, const char* what) {
  if (part.find('.') != std::string::npos) {
    throw InvalidArgumentError(std::string("dots can't be used in ") + what + ": \"" + part + "\"");
  }
}

std::string name_without_identity(const std::string& app_name,
                                   const std::vector<std::string>& aspects) {
  check_name_part(app_name, "app names");
  std::string name = app_name;
  for (const auto& aspect : aspects) {
    check_name_part(aspect, "aspects");
    name.append(".").append(aspect);
  }
  return name;
}

}  // namespace

std::string expand_name(const std::optional<Identity>& identity, const std::string& app_name,
                        const std::vector<std::string>& aspects) {
  std::string name = name_without_identity(app_name, aspects);
  // For example, app "chat" with aspects {"room", "a"} gives "chat.room.a", followed by a dot and
  // the identity's hexhash.
  if (identity) name.append(".").append(identity->hexhash());
  return name;
}

Bytes name_hash(const std::string& app_name, const std::vector<std::string>& aspects) {
  // The identity is left out here, so every identity under one app name and aspects shares this
  // name hash.
  Bytes digest = Cryptography::sha256(as_bytes(name_without_identity(app_name, aspects)));
  digest.resize(Identity::NAME_HASH_LENGTH_BYTES);
  return digest;
}

Bytes destination_hash(ByteView name_hash, std::optional<ByteView> identity_hash) {
  Bytes digest = identity_hash ? Cryptography::sha256_concat({name_hash, *identity_hash})
                               : Cryptography::sha256(name_hash);
  digest.resize(Identity::TRUNCATED_HASHLENGTH_BYTES);
  return digest;
}

Bytes destination_hash(const std::optional<Identity>& identity, const std::string& app_name,
                       const std::vector<std::string>& aspects) {
  Bytes hash = name_hash(app_name, aspects);
  if (identity) return destination_hash(hash, ByteView(identity->hash()));
  return destination_hash(hash, std::nullopt);
}

}  // namespace RNS
