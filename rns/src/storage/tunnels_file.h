#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "hash.h"
#include "rns/bytes.h"
#include "transport/tunnel_table.h"

// storage/tunnels, in the reference's format (RNS/Transport.py, save_tunnel_table): a MessagePack
// list of tunnels, each
//   [tunnel id, interface hash or nil, [path...], expires]
// and each path
//   [destination, timestamp, next hop, hops, expires, [random blob...], interface hash or nil,
//    announce packet hash]
// Times are wall-clock seconds. The announces themselves are kept apart (announce_cache_file.h).
namespace RNS::storage {

struct StoredTunnel {
  transport::Tunnel tunnel;                 // its interface pointer unused
  std::optional<Hash32> interface_hash;     // the interface it ran over when stored
};

Bytes encode_tunnels(const std::vector<StoredTunnel>& tunnels);

struct DecodedTunnels {
  std::vector<StoredTunnel> tunnels;
  std::size_t skipped = 0;  // tunnels or paths that do not have the reference's shape
};
// Throws MsgpackError when the file is not MessagePack or not a list.
DecodedTunnels decode_tunnels(ByteView file);

std::filesystem::path tunnels_path(const std::filesystem::path& storagepath);

}  // namespace RNS::storage
