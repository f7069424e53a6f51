/*
 * Converts stored tunnels to and from a MessagePack list of arrays whose fields are read by
 * position. Encoding writes every tunnel with all its paths, each path repeating the tunnel's
 * interface hash and keeping only the newest PERSIST_RANDOM_BLOBS random blobs. Decoding throws
 * only when the top level is not a list. A malformed tunnel or path is counted in `skipped` and
 * dropped, while the other valid paths of that tunnel are kept.
 */
#include "storage/tunnels_file.h"

#include <algorithm>
#include <array>

#include "rns/msgpack.h"

namespace RNS::storage {

namespace {

using transport::RandomBlob;
using transport::Tunnel;
using transport::TunnelPath;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bin(const MsgpackValue& value) {
  if (value.type() != MsgpackValue::Type::Bin || value.as_bin().size() != N) return std::nullopt;
  return to_hash<N>(value.as_bin());
}

MsgpackValue optional_hash(const std::optional<Hash32>& hash) {
  return hash ? MsgpackValue(to_bytes(*hash)) : MsgpackValue(nullptr);
}

MsgpackValue path_value(const Hash16& destination, const TunnelPath& path, const std::optional<Hash32>& interface) {
  MsgpackValue::Array blobs;
  // The reference keeps the newest PERSIST_RANDOM_BLOBS.
  constexpr std::size_t kept = transport::TunnelTable::PERSIST_RANDOM_BLOBS;
  // Blobs are in arrival order, so the newest sit at the end; with kept + 3 blobs, first is 3 and
  // the oldest three are left out.
  const std::size_t first = path.random_blobs.size() > kept ? path.random_blobs.size() - kept : 0;
  for (std::size_t i = first; i < path.random_blobs.size(); ++i) blobs.emplace_back(to_bytes(path.random_blobs[i]));
  return MsgpackValue::Array{to_bytes(destination), path.timestamp,   to_bytes(path.next_hop),
                             path.hops,             path.expires,     std::move(blobs),
                             optional_hash(interface), to_bytes(path.announce_packet_hash)};
}

std::optional<std::pair<Hash16, TunnelPath>> path_from(const MsgpackValue& value) {
  // Arrays longer than eight are accepted and their extra fields ignored; field 6, the path's own
  // interface hash, is never read back.
  if (value.type() != MsgpackValue::Type::Array || value.as_array().size() < 8) return std::nullopt;
  const auto& fields = value.as_array();
  try {
    auto destination = fixed_bin<16>(fields[0]);
    auto next_hop = fixed_bin<16>(fields[2]);
    auto packet_hash = fixed_bin<32>(fields[7]);
    // Hops is checked against 255 before the narrowing cast below, so a larger stored count drops
    // the path instead of wrapping.
    const std::uint64_t hops = fields[3].as_uint();
    if (!destination || !next_hop || !packet_hash || hops > 255) return std::nullopt;
    TunnelPath path;
    path.timestamp = fields[1].as_float();
    path.next_hop = *next_hop;
    path.hops = static_cast<std::uint8_t>(hops);
    path.expires = fields[4].as_float();
    for (const auto& blob : fields[5].as_array()) {
      auto random_blob = fixed_bin<std::tuple_size_v<RandomBlob>>(blob);
      if (!random_blob) return std::nullopt;
      // A repeated blob is stored only once, and the blobs keep the order of their first
      // appearance.
      if (std::find(path.random_blobs.begin(), path.random_blobs.end(), *random_blob) == path.random_blobs.end()) {
        path.random_blobs.push_back(*random_blob);
      }
    }
    path.announce_packet_hash = *packet_hash;
    return std::pair{*destination, std::move(path)};
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

}  // namespace

Bytes encode_tunnels(const std::vector<StoredTunnel>& tunnels) {
  MsgpackValue::Array list;
  list.reserve(tunnels.size());
  for (const auto& stored : tunnels) {
    MsgpackValue::Array paths;
    for (const auto& [destination, path] : stored.tunnel.paths) {
      paths.push_back(path_value(destination, path, stored.interface_hash));
    }
    list.emplace_back(MsgpackValue::Array{to_bytes(stored.tunnel.id), optional_hash(stored.interface_hash),
                                          std::move(paths), stored.tunnel.expires});
  }
  return pack(MsgpackValue(std::move(list)));
}

DecodedTunnels decode_tunnels(ByteView file) {
  const MsgpackValue value = unpack_prefix(file).value;
  DecodedTunnels decoded;
  for (const auto& item : value.as_array()) {
    if (item.type() != MsgpackValue::Type::Array || item.as_array().size() < 4) {
      ++decoded.skipped;
      continue;
    }
    const auto& fields = item.as_array();
    auto id = fixed_bin<32>(fields[0]);
    // A nil expiry is rejected here; other wrong types throw from as_float below. The interface
    // hash in field 1 is never grounds to skip: anything but 32 bytes of binary simply leaves it
    // empty.
    if (!id || fields[2].type() != MsgpackValue::Type::Array || fields[3].type() == MsgpackValue::Type::Nil) {
      ++decoded.skipped;
      continue;
    }
    StoredTunnel stored;
    stored.tunnel.id = *id;
    stored.interface_hash = fixed_bin<32>(fields[1]);
    try {
      stored.tunnel.expires = fields[3].as_float();
    } catch (const MsgpackError&) {
      ++decoded.skipped;
      continue;
    }
    for (const auto& path : fields[2].as_array()) {
      auto parsed = path_from(path);
      if (parsed) {
        // When a later path has the same destination, it replaces the earlier one.
        stored.tunnel.paths.insert_or_assign(parsed->first, std::move(parsed->second));
      } else {
        ++decoded.skipped;
      }
    }
    // A tunnel is kept even when every one of its paths was skipped.
    decoded.tunnels.push_back(std::move(stored));
  }
  return decoded;
}

std::filesystem::path tunnels_path(const std::filesystem::path& storagepath) { return storagepath / "tunnels"; }

}  // namespace RNS::storage
