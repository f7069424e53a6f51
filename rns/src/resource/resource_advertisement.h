#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "resource/resource_wire.h"
#include "rns/bytes.h"
#include "rns/error.h"

namespace RNS::resource {

// An advertisement that does not decode or describes an impossible transfer.
class AdvertisementError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// What a sender tells the receiver before any part moves: the MessagePack map of
// ResourceAdvertisement.pack in RNS/Resource.py, keys in the reference's order
// (t d n h r o i l q f m), carrying the hashmap slice of one advertisement.
struct Advertisement {
  std::uint64_t transfer_size = 0;  // t: bytes on the wire (encrypted, maybe compressed)
  std::uint64_t data_size = 0;      // d: bytes once assembled
  std::uint64_t parts = 0;          // n
  Bytes hash;                       // h: SHA-256 of data and random hash
  Bytes random_hash;                // r
  Bytes original_hash;              // o: the first segment's hash
  std::uint64_t segment_index = 1;  // i
  std::uint64_t total_segments = 1; // l
  std::optional<Bytes> request_id;  // q
  std::uint8_t flags = 0;           // f
  Bytes hashmap;                    // m: map hashes of parts from the start of this slice

  bool encrypted() const { return (flags & FLAG_ENCRYPTED) != 0; }
  bool compressed() const { return (flags & FLAG_COMPRESSED) != 0; }
  bool split() const { return (flags & FLAG_SPLIT) != 0; }
  bool is_request() const { return request_id && (flags & FLAG_REQUEST) != 0; }
  bool is_response() const { return request_id && (flags & FLAG_RESPONSE) != 0; }
  bool has_metadata() const { return (flags & FLAG_METADATA) != 0; }

  Bytes pack() const;
  // Throws AdvertisementError for bytes that are not an advertisement: wrong types, hashes of
  // the wrong length, a hashmap that is not whole map hashes or longer than one advertisement
  // carries, or sizes the reference would refuse.
  static Advertisement unpack(ByteView plaintext);
};

}  // namespace RNS::resource
