/*
 * Keeps, for each destination hash, the public key, app data, last-heard time and announce packet
 * hash learned from an announce, plus a use mark, all under one mutex. remember() creates or
 * refreshes an entry, and the recall functions rebuild an Identity from the stored key. Every
 * method holds the lock for its whole body, so a thread sees an entry either wholly before or
 * wholly after an update. The use mark holds a time or RETAINED (-1); used() never overwrites
 * RETAINED, and only unretain() clears it.
 */
#include "known_destinations.h"

namespace RNS {

KnownDestinations::Outcome KnownDestinations::remember(const Hash32& packet_hash,
                                                       const Hash16& destination_hash,
                                                       ByteView public_key,
                                                       const std::optional<Bytes>& app_data,
                                                       double now) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty entry for a new hash, so the empty-key check lets it through. A
  // known hash with a different key returns COLLISION and leaves the entry as it was. last_used is
  // not set here, so a new entry starts at 0 and a retained one stays retained.
  auto& entry = entries_[destination_hash];
  if (!entry.public_key.empty() && !equal(entry.public_key, public_key)) return Outcome::COLLISION;
  entry.last_heard = now;
  entry.announce_packet_hash = packet_hash;
  entry.public_key.assign(public_key.begin(), public_key.end());
  entry.app_data = app_data;
  return Outcome::REMEMBERED;
}

std::optional<Identity> KnownDestinations::recall(const Hash16& destination_hash) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
  if (found == entries_.end()) return std::nullopt;
  return Identity::from_public_key(found->second.public_key);
}

std::optional<Identity> KnownDestinations::recall_by_identity_hash(const Hash16& identity_hash) const {
  std::lock_guard lock(mutex_);
  // Linear scan: each stored key is turned into an Identity and hashed, so the cost grows with the
  // number of entries, and the first match in map order wins.
  for (const auto& [destination, entry] : entries_) {
    auto identity = Identity::from_public_key(entry.public_key);
    if (equal(identity.hash(), identity_hash)) return identity;
  }
  return std::nullopt;
}

std::optional<Bytes> KnownDestinations::recall_app_data(const Hash16& destination_hash) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
  if (found == entries_.end()) return std::nullopt;
  return found->second.app_data;
}

bool KnownDestinations::knows(const Hash16& destination_hash) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(destination_hash);
}

void KnownDestinations::forget(const Hash16& destination_hash) {
  std::lock_guard lock(mutex_);
  entries_.erase(destination_hash);
}

std::size_t KnownDestinations::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool KnownDestinations::used(const Hash16& destination_hash, double now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
  // An unknown hash or a retained entry reports false and is left alone; for example, last_used -1
  // stays -1 whatever now is.
  if (found == entries_.end() || found->second.last_used < 0) return false;
  found->second.last_used = now;
  return true;
}

bool KnownDestinations::retain(const Hash16& destination_hash) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
  if (found == entries_.end()) return false;
  found->second.last_used = RETAINED;
  return true;
}

bool KnownDestinations::unretain(const Hash16& destination_hash, double now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
  // Sets last_used to now whether or not the entry was retained.
  if (found == entries_.end()) return false;
  found->second.last_used = now;
  return true;
}

bool KnownDestinations::retain_identity(const Hash16& identity_hash) {
  std::lock_guard lock(mutex_);
  bool retained = false;
  // Compares the truncated hash of each stored key and marks every matching entry, not only the
  // first; returns false when none matched.
  for (auto& [destination, entry] : entries_) {
    if (equal(Identity::truncated_hash(entry.public_key), identity_hash)) {
      entry.last_used = RETAINED;
      retained = true;
    }
  }
  return retained;
}

}  // namespace RNS
