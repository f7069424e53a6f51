/*
 * Reads emission times from announce random blobs and keeps a two-generation duplicate filter
 * keyed by 64 bits of each packet hash.
 */
#include "transport/tables.h"

#include <algorithm>
#include <cstring>

namespace RNS::transport {

std::uint64_t timebase_from_random_blob(const RandomBlob& blob) {
  std::uint64_t value = 0;
  // Bytes 5 to 9 are read big-endian: 00 00 00 01 00 gives 256.
  for (std::size_t i = 5; i < 10; ++i) value = value << 8 | blob[i];
  return value;
}

std::uint64_t PathEntry::newest_emission() const {
  std::uint64_t newest = 0;
  // A path with no blobs reports 0.
  for (const auto& blob : random_blobs) newest = std::max(newest, timebase_from_random_blob(blob));
  return newest;
}

bool PathEntry::has_blob(const RandomBlob& blob) const {
  return std::find(random_blobs.begin(), random_blobs.end(), blob) != random_blobs.end();
}

std::uint64_t PacketHashlist::key(const Hash32& hash) {
  // Packet hashes are SHA-256 outputs; 64 bits of one keep collisions negligible at this size.
  std::uint64_t value;
  // memcpy avoids alignment problems, and the native byte order is fine because keys are only
  // compared within one process.
  std::memcpy(&value, hash.data(), sizeof value);
  return value;
}

bool PacketHashlist::contains(const Hash32& hash) const {
  auto k = key(hash);
  return current_.contains(k) || previous_.contains(k);
}

void PacketHashlist::add(const Hash32& hash) {
  // When current_ is full, the old previous_ is discarded, so a hash is remembered for between one
  // and two generations of later adds.
  if (current_.size() >= generation_size_) {
    previous_ = std::move(current_);
    current_ = {};
  }
  current_.insert(key(hash));
}

void PacketHashlist::remove(const Hash32& hash) {
  auto k = key(hash);
  current_.erase(k);
  previous_.erase(k);
}

void PacketHashlist::clear() {
  current_.clear();
  previous_.clear();
}

}  // namespace RNS::transport
