#pragma once

#include <filesystem>
#include <functional>
#include <vector>
#include <mutex>
#include <optional>

#include "hash.h"
#include "rns/bytes.h"
#include "transport/tables.h"

namespace RNS {

// The newest ratchet each destination announced (the reference's known_ratchets), used to
// encrypt single packets to it. A program that holds no shared instance's place also keeps each
// one in storage/ratchets/, where an attached program finds what its instance heard. Learned on
// the core thread, read on any; hence the lock.
class RatchetStore {
 public:
  // as RNS/Identity.py: a ratchet is used for 30 days after it was heard
  static constexpr double RATCHET_EXPIRY = 60.0 * 60 * 24 * 30;

  explicit RatchetStore(std::filesystem::path storagepath) : storagepath_(std::move(storagepath)) {}

  // A ratchet heard in an announce; kept in storage when `persist`. A store that fails is
  // logged and the ratchet kept in memory.
  void remember(const Hash16& destination, ByteView ratchet, double now, bool persist);
  // The ratchet to encrypt to: from memory, else from storage while it has not expired.
  std::optional<Bytes> get(const Hash16& destination, double now);
  // Forgets the destinations' ratchets, in storage too when `remove_files`.
  void forget(const std::vector<Hash16>& destinations, bool remove_files);
  // Removes stored ratchets that expired, cannot be read, or belong to no known destination
  // (as RNS/Identity.py, _clean_ratchets).
  void clean_storage(double now, const std::function<bool(const Hash16&)>& known);

 private:
  struct Entry {
    Bytes ratchet;
    double received = 0;
  };
  std::filesystem::path storagepath_;
  std::mutex mutex_;
  transport::HashMap16<Entry> known_;
};

}  // namespace RNS
