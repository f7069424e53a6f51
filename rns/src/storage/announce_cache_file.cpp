/*
 * Encodes, decodes and locates one cached announce file: a two-element MessagePack array holding
 * the raw packet and the interface name or nil.
 */
#include "storage/announce_cache_file.h"

#include "rns/msgpack.h"

namespace RNS::storage {

Bytes encode_cached_announce(const CachedAnnounce& announce) {
  return pack(MsgpackValue::Array{
      announce.raw, announce.interface_name ? MsgpackValue(*announce.interface_name) : MsgpackValue(nullptr)});
}

// Only the first MessagePack value is read, and trailing bytes are ignored. A list with more than
// two fields is accepted and its extra fields are dropped. A wrong element type makes the
// MsgpackError caught below return empty.
std::optional<CachedAnnounce> decode_cached_announce(ByteView file) {
  try {
    const MsgpackValue value = unpack_prefix(file).value;
    const auto& fields = value.as_array();
    if (fields.size() < 2) return std::nullopt;
    CachedAnnounce announce;
    announce.raw = fields[0].as_bin();
    if (!fields[1].is_nil()) announce.interface_name = fields[1].as_str();
    return announce;
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

std::filesystem::path cached_announce_path(const std::filesystem::path& cachepath, const Hash32& packet_hash) {
  return cachepath / "announces" / hexrep(packet_hash);
}

}  // namespace RNS::storage
