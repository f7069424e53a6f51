/*
 * Encodes the byte formats for part requests and hashmap updates, and computes the four-byte map
 * hash that names each part. A request is a flag byte, the last map hash when the flag says
 * exhausted, the 32-byte resource hash and then the wanted map hashes. The parsers return nullopt
 * for input too short for the fixed fields instead of throwing. request_resource_hash reads the
 * hash by the same offset rule as parse_request, so a link can find the resource before a full
 * parse.
 */
#include "resource/resource_wire.h"

#include <algorithm>

#include "rns/crypto/hashes.h"
#include "rns/msgpack.h"

namespace RNS::resource {

namespace {

MapHash to_map_hash(ByteView bytes) {
  MapHash hash;
  // This copies the first four bytes without checking the length; every caller here passes a
  // SHA-256 digest or a subspan already checked to hold four bytes.
  std::copy_n(bytes.begin(), MAPHASH_LEN, hash.begin());
  return hash;
}

}  // namespace

MapHash map_hash(ByteView part, ByteView random_hash) {
  return to_map_hash(Cryptography::sha256_concat({part, random_hash}));
}

Bytes pack_request(const PartRequest& request) {
  Bytes out;
  // This is an upper bound that always counts a last map hash; for 3 wanted parts that is 1 + 4 +
  // 32 + 12 = 49 bytes.
  out.reserve(1 + MAPHASH_LEN + HASH_LEN + request.wanted.size() * MAPHASH_LEN);
  out.push_back(request.last_map_hash ? HASHMAP_IS_EXHAUSTED : HASHMAP_IS_NOT_EXHAUSTED);
  if (request.last_map_hash) out.insert(out.end(), request.last_map_hash->begin(), request.last_map_hash->end());
  out.insert(out.end(), request.resource_hash.begin(), request.resource_hash.end());
  for (const auto& hash : request.wanted) out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::optional<PartRequest> parse_request(ByteView plaintext) {
  if (plaintext.empty()) return std::nullopt;
  PartRequest request;
  std::size_t offset = 1;
  // Only 0xFF means exhausted; any other first byte is read as not exhausted, not only 0x00.
  if (plaintext[0] == HASHMAP_IS_EXHAUSTED) {
    if (plaintext.size() < 1 + MAPHASH_LEN) return std::nullopt;
    request.last_map_hash = to_map_hash(plaintext.subspan(1, MAPHASH_LEN));
    offset += MAPHASH_LEN;
  }
  // A non-exhausted request needs at least 33 bytes and an exhausted one at least 37; shorter
  // input gives nullopt.
  if (plaintext.size() < offset + HASH_LEN) return std::nullopt;
  auto hash = plaintext.subspan(offset, HASH_LEN);
  request.resource_hash.assign(hash.begin(), hash.end());
  auto wanted = plaintext.subspan(offset + HASH_LEN);
  // A trailing fragment shorter than a map hash is ignored, as the reference ignores it.
  for (std::size_t i = 0; i + MAPHASH_LEN <= wanted.size(); i += MAPHASH_LEN) {
    // Ten trailing bytes give two wanted hashes, and the last two bytes are dropped.
    request.wanted.push_back(to_map_hash(wanted.subspan(i, MAPHASH_LEN)));
  }
  return request;
}

std::optional<Bytes> request_resource_hash(ByteView plaintext) {
  if (plaintext.empty()) return std::nullopt;
  // This uses the same offset rule as parse_request, so both agree on where the hash sits.
  const std::size_t offset = plaintext[0] == HASHMAP_IS_EXHAUSTED ? 1 + MAPHASH_LEN : 1;
  if (plaintext.size() < offset + HASH_LEN) return std::nullopt;
  auto hash = plaintext.subspan(offset, HASH_LEN);
  return Bytes(hash.begin(), hash.end());
}

Bytes pack_hashmap_update(const HashmapUpdate& update) {
  // The resource hash goes first as raw bytes, not inside the MessagePack value.
  Bytes out = update.resource_hash;
  pack_into(out, MsgpackValue(MsgpackValue::Array{MsgpackValue(update.segment), MsgpackValue(update.hashmap)}));
  return out;
}

std::optional<HashmapUpdate> parse_hashmap_update(ByteView plaintext) {
  // At least one byte has to follow the 32-byte hash for the MessagePack part to exist.
  if (plaintext.size() <= HASH_LEN) return std::nullopt;
  try {
    auto value = unpack(plaintext.subspan(HASH_LEN));
    const auto& fields = value.as_array();
    // Decoding failures reported as MsgpackError give nullopt below, and an array of any length
    // other than two is refused.
    if (fields.size() != 2) return std::nullopt;
    HashmapUpdate update;
    update.resource_hash.assign(plaintext.begin(), plaintext.begin() + HASH_LEN);
    update.segment = fields[0].as_uint();
    update.hashmap = fields[1].as_bin();
    return update;
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

}  // namespace RNS::resource
