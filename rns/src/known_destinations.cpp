#include "known_destinations.h"

namespace RNS {

KnownDestinations::Outcome KnownDestinations::remember(const Hash32& packet_hash,
                                                       const Hash16& destination_hash,
                                                       ByteView public_key,
                                                       const std::optional<Bytes>& app_data,
                                                       double now) {
  std::lock_guard lock(mutex_);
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

std::vector<std::pair<Hash16, KnownDestinations::Entry>> KnownDestinations::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void KnownDestinations::restore(const Hash16& destination_hash, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.try_emplace(destination_hash, std::move(entry));
}

// as RNS/Identity.py, Identity.clean_known_destinations, except that a destination never used
// lingers after its last announce as the reference means it to (its check reads the never-used
// mark as a use at time 0 and drops such entries at once)
std::vector<Hash16> KnownDestinations::clean(double now, const std::function<bool(const Hash16&)>& has_path) {
  std::vector<Hash16> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [destination, entry] : entries_) {
      if (entry.last_used == RETAINED) continue;
      const bool never_used = entry.last_used == 0;
      const bool stale = never_used ? now - entry.last_heard > UNUSED_DESTINATION_LINGER
                                    : now - entry.last_used > USED_DESTINATION_TIMEOUT;
      if (stale) candidates.push_back(destination);
    }
  }
  // Path lookups happen outside the lock: the caller's table has its own rules.
  std::erase_if(candidates, has_path);
  std::lock_guard lock(mutex_);
  for (const auto& destination : candidates) entries_.erase(destination);
  return candidates;
}

bool KnownDestinations::used(const Hash16& destination_hash, double now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(destination_hash);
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
  if (found == entries_.end()) return false;
  found->second.last_used = now;
  return true;
}

bool KnownDestinations::retain_identity(const Hash16& identity_hash) {
  std::lock_guard lock(mutex_);
  bool retained = false;
  for (auto& [destination, entry] : entries_) {
    if (equal(Identity::truncated_hash(entry.public_key), identity_hash)) {
      entry.last_used = RETAINED;
      retained = true;
    }
  }
  return retained;
}

}  // namespace RNS
