/*
 * Converts resource advertisements to and from MessagePack maps with one-letter keys. pack writes
 * all eleven keys, using nil for a missing request id. unpack looks up each key through field,
 * which throws when the key is missing. It then checks hash lengths, the flags range, the
 * hashmap's shape, the transfer size and the segment index. MessagePack decoding errors come back
 * as AdvertisementError with the decoder's message attached, so callers deal with a single error
 * type.
 */
#include "resource/resource_advertisement.h"

#include "rns/msgpack.h"

namespace RNS::resource {

namespace {

const MsgpackValue& field(const MsgpackValue& map, const char* key) {
  const MsgpackValue* value = map.find(MsgpackValue(key));
  if (value == nullptr) throw AdvertisementError(std::string("resource advertisement lacks field ") + key);
  return *value;
}

// A hash whose length differs from the expected one, such as a 31-byte "h", is refused here, not
// later.
Bytes hash_field(const MsgpackValue& map, const char* key, std::size_t length) {
  Bytes value = field(map, key).as_bin();
  if (value.size() != length) throw AdvertisementError(std::string("resource advertisement field ") + key + " has the wrong length");
  return value;
}

}  // namespace

Bytes Advertisement::pack() const {
  MsgpackValue::Map map;
  // Entries are appended in the order written, which gives the key order t d n h r o i l q f m.
  map.reserve(11);
  map.emplace_back("t", transfer_size);
  map.emplace_back("d", data_size);
  map.emplace_back("n", parts);
  map.emplace_back("h", hash);
  map.emplace_back("r", random_hash);
  map.emplace_back("o", original_hash);
  map.emplace_back("i", segment_index);
  map.emplace_back("l", total_segments);
  // A missing request id is packed as nil, and unpack reads nil back as no request id.
  map.emplace_back("q", request_id ? MsgpackValue(*request_id) : MsgpackValue());
  map.emplace_back("f", flags);
  map.emplace_back("m", hashmap);
  return RNS::pack(MsgpackValue(std::move(map)));
}

Advertisement Advertisement::unpack(ByteView plaintext) {
  try {
    MsgpackValue map = RNS::unpack(plaintext);
    if (map.type() != MsgpackValue::Type::Map) throw AdvertisementError("resource advertisement is not a map");
    Advertisement adv;
    adv.transfer_size = field(map, "t").as_uint();
    adv.data_size = field(map, "d").as_uint();
    adv.parts = field(map, "n").as_uint();
    adv.hash = hash_field(map, "h", HASH_LEN);
    adv.random_hash = hash_field(map, "r", RANDOM_HASH_SIZE);
    adv.original_hash = hash_field(map, "o", HASH_LEN);
    adv.segment_index = field(map, "i").as_uint();
    adv.total_segments = field(map, "l").as_uint();
    const MsgpackValue& request_id = field(map, "q");
    if (!request_id.is_nil()) adv.request_id = request_id.as_bin();
    const std::uint64_t flags = field(map, "f").as_uint();
    // Flags arrive as a 64-bit number, so values above 0xFF are refused before narrowing; 0x101
    // would otherwise turn into 0x01.
    if (flags > 0xFF) throw AdvertisementError("resource advertisement flags out of range");
    adv.flags = static_cast<std::uint8_t>(flags);
    adv.hashmap = field(map, "m").as_bin();
    // HASHMAP_MAX_LEN is (431 - 134) / 4 = 74, so the hashmap may hold at most 296 bytes; 10 bytes
    // fail as an incomplete map hash, and 300 bytes fail as too long.
    if (adv.hashmap.size() % MAPHASH_LEN != 0 || adv.hashmap.size() > HASHMAP_MAX_LEN * MAPHASH_LEN) {
      throw AdvertisementError("resource advertisement hashmap is malformed");
    }
    // as ResourceAdvertisement.unpack, which refuses transfers past three segments' worth
    if (adv.transfer_size > 3 * MAX_EFFICIENT_SIZE) throw AdvertisementError("resource advertisement transfer size is invalid");
    // Segments count from 1: index 0 fails, index 3 of 2 fails, and a total of 0 makes every index
    // fail.
    if (adv.segment_index < 1 || adv.segment_index > adv.total_segments) {
      throw AdvertisementError("resource advertisement segment index is invalid");
    }
    return adv;
  } catch (const MsgpackError& error) {
    // The decoder's message is kept in the new error's text.
    throw AdvertisementError(std::string("resource advertisement does not decode: ") + error.what());
  }
}

}  // namespace RNS::resource
