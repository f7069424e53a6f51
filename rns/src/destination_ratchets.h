#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/crypto/x25519.h"
#include "rns/identity.h"

namespace RNS {

// A destination's own ratchets (as RNS/Destination.py): X25519 keys it rotates at most every
// `interval` seconds, announcing the newest, so a single packet sent to it is encrypted to a key
// that is thrown away `retained` rotations later. Kept signed by the destination's identity in
// a file of the reference's format (storage/ratchet_files.h). Core thread only.
class DestinationRatchets {
 public:
  static constexpr std::size_t RATCHET_COUNT = 512;
  static constexpr double RATCHET_INTERVAL = 30 * 60;

  // Loads the file, or makes it when there is none. Throws FileError when it cannot be read or
  // written, InvalidArgumentError for a file that is not this destination's ratchets (its keys
  // may still be needed: it is left as it is).
  DestinationRatchets(const Identity& identity, std::filesystem::path path);

  // The public key an announce carries: a new one when the interval has passed since the last
  // rotation (and always on the first announce, as the reference does). A rotation whose file
  // cannot be written is logged and undone, and the previous key goes out.
  std::optional<Bytes> announce_key(const Identity& identity, double now);

  // Newest first, for decryption.
  const std::vector<Cryptography::X25519PrivateKey>& keys() const { return keys_; }

  bool enforced = false;
  double interval = RATCHET_INTERVAL;
  // Keeps at most `count` keys from now on (dropping the oldest beyond it, in the file too).
  void set_retained(const Identity& identity, std::size_t count);

 private:
  void trim();
  void persist(const Identity& identity, const std::vector<Bytes>& private_keys) const;

  std::size_t retained_ = RATCHET_COUNT;
  std::filesystem::path path_;
  std::vector<Bytes> private_keys_;
  std::vector<Cryptography::X25519PrivateKey> keys_;
  std::optional<double> latest_rotation_;  // none before the first announce
};

}  // namespace RNS
