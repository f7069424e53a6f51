#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hash.h"
#include "rns/bytes.h"

// storage/cache/announces/<packet hash in hex>, in the reference's format (RNS/Transport.py,
// Transport.cache): a MessagePack list [raw packet as it arrived, the receiving interface's
// display name or nil]. Stored paths and tunnels name their announces by packet hash; the
// announces themselves live here, so a restarted node can answer path requests with them.
namespace RNS::storage {

struct CachedAnnounce {
  Bytes raw;
  std::optional<std::string> interface_name;
};

Bytes encode_cached_announce(const CachedAnnounce& announce);
// Empty for anything that is not the reference's shape.
std::optional<CachedAnnounce> decode_cached_announce(ByteView file);

std::filesystem::path cached_announce_path(const std::filesystem::path& cachepath, const Hash32& packet_hash);

}  // namespace RNS::storage
