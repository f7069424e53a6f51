/*
 * Keeps a destination's ratchets in two parallel lists, both newest first and trimmed together:
 * the private bytes that go to the file, and the X25519 keys used for decryption. A rotation
 * writes the new list to the file before changing either list in memory, so a failed write leaves
 * both lists as they were.
 */
#include "destination_ratchets.h"

#include "rns/error.h"
#include "rns/log.h"
#include "rns/msgpack.h"
#include "storage/ratchet_files.h"
#include "storage/stored_file.h"

namespace RNS {

DestinationRatchets::DestinationRatchets(const Identity& identity, std::filesystem::path path)
    : path_(std::move(path)) {
  auto file = storage::read_stored_file(path_);
  // With no file yet, an empty list is written at once, so a path that cannot be written fails
  // here rather than at the first rotation.
  if (!file) {
    persist(identity, private_keys_);
    return;
  }
  try {
    private_keys_ = storage::decode_destination_ratchets(identity, *file);
  } catch (const std::exception& error) {
    throw InvalidArgumentError("The ratchet file " + path_.string() + " cannot be used (" + error.what() +
                               "); recover or remove it, then announce the destination at once");
  }
  for (const auto& key : private_keys_) keys_.push_back(Cryptography::X25519PrivateKey::from_private_bytes(key));
}

std::optional<Bytes> DestinationRatchets::announce_key(const Identity& identity, double now) {
  // For example, with retained_ 3 and keys [A, B, C], a rotation builds [N, A, B]. If the write
  // fails, memory is left unchanged and latest_rotation_ stays put, so the next announce tries
  // again.
  if (!latest_rotation_ || now > *latest_rotation_ + interval) {
    auto fresh = Cryptography::X25519PrivateKey::generate();
    std::vector<Bytes> rotated{fresh.private_bytes()};
    rotated.insert(rotated.end(), private_keys_.begin(),
                   private_keys_.begin() + static_cast<std::ptrdiff_t>(std::min(private_keys_.size(), retained_ - 1)));
    try {
      persist(identity, rotated);
      private_keys_ = std::move(rotated);
      keys_.insert(keys_.begin(), fresh);
      trim();
      latest_rotation_ = now;
    } catch (const std::exception& error) {
      log(std::string("Could not rotate ratchets: ") + error.what(), LOG_ERROR);
    }
  }
  if (keys_.empty()) return std::nullopt;
  return keys_.front().public_key().public_bytes();
}

void DestinationRatchets::set_retained(const Identity& identity, std::size_t count) {
  retained_ = count;
  // Nothing is rewritten when no key would be dropped.
  if (private_keys_.size() <= retained_) return;
  trim();
  persist(identity, private_keys_);
}

void DestinationRatchets::trim() {
  if (private_keys_.size() > retained_) private_keys_.resize(retained_);
  if (keys_.size() > retained_) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(retained_), keys_.end());
}

void DestinationRatchets::persist(const Identity& identity, const std::vector<Bytes>& private_keys) const {
  storage::write_stored_file(path_, storage::encode_destination_ratchets(identity, private_keys));
}

}  // namespace RNS
