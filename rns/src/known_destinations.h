#pragma once

#include <mutex>
#include <optional>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/identity.h"
#include "transport/tables.h"

namespace RNS {

// Identities learned from announces, by destination hash (the reference's known_destinations).
// Shared between the core thread, which learns, and user threads, which recall; hence the lock.
// Kept in memory only: the reference's storage file is never written, so a reference stack
// sharing the config directory never reads something it would misread.
class KnownDestinations {
 public:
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
