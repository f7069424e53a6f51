#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/identity.h"
#include "transport/tables.h"

namespace RNS {

// Identities learned from announces, by destination hash (the reference's known_destinations).
// Shared between the core thread, which learns, and user threads, which recall; hence the lock.
// Times are wall-clock seconds, as the reference stores them (storage/known_destinations_file.h).
class KnownDestinations {
 public:
  // as RNS/Transport.py: how long a destination nobody used stays known without a path, and
  // how long one somebody used does
  static constexpr double UNUSED_DESTINATION_LINGER = 6 * 60;
  static constexpr double USED_DESTINATION_TIMEOUT = 60.0 * 60 * 24 * 7 * 1.25;

  struct Entry {
    double last_heard = 0;
    Hash32 announce_packet_hash{};
    Bytes public_key;
    std::optional<Bytes> app_data;
    // When a program last used the entry, or RETAINED: kept however long it goes unused.
    double last_used = 0;
  };
  static constexpr double RETAINED = -1;

  enum class Outcome { REMEMBERED, COLLISION };

  // Refuses a destination already known with a different public key (the reference's guard).
  Outcome remember(const Hash32& packet_hash, const Hash16& destination_hash, ByteView public_key,
                   const std::optional<Bytes>& app_data, double now);
  std::optional<Identity> recall(const Hash16& destination_hash) const;
  std::optional<Identity> recall_by_identity_hash(const Hash16& identity_hash) const;
  std::optional<Bytes> recall_app_data(const Hash16& destination_hash) const;
  bool knows(const Hash16& destination_hash) const;
  void forget(const Hash16& destination_hash);
  std::size_t size() const;

  // Every entry, for storing them.
  std::vector<std::pair<Hash16, Entry>> entries() const;
  // Takes an entry read from storage unless the destination is known already: what was heard
  // since the start is newer.
  void restore(const Hash16& destination_hash, Entry entry);
  // Forgets the destinations that have no path and were either never used and not heard for
  // UNUSED_DESTINATION_LINGER, or not used for USED_DESTINATION_TIMEOUT; retained ones stay.
  // Returns the forgotten ones.
  std::vector<Hash16> clean(double now, const std::function<bool(const Hash16&)>& has_path);

  // The use marks local programs set through the shared instance, as RNS/Identity.py keeps them.
  // Each returns whether it marked something: used() not on an unknown or retained entry,
  // retain() and unretain() not on an unknown one, retain_identity() on every entry of that
  // identity.
  bool used(const Hash16& destination_hash, double now);
  bool retain(const Hash16& destination_hash);
  bool unretain(const Hash16& destination_hash, double now);
  bool retain_identity(const Hash16& identity_hash);

 private:
  mutable std::mutex mutex_;
  transport::HashMap16<Entry> entries_;
};

}  // namespace RNS
