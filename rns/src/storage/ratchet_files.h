#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/identity.h"

// The ratchet files of the reference's formats.
namespace RNS::storage {

// storage/ratchets/<destination hash in hex> (RNS/Identity.py, _remember_ratchet): the newest
// ratchet public key a destination announced, as a MessagePack map
//   {"ratchet": public key (32 bytes), "received": time (float)}
struct ReceivedRatchet {
  Bytes ratchet;
  double received = 0;
};
Bytes encode_received_ratchet(const ReceivedRatchet& ratchet);
// Empty for anything else, a key of another length included.
std::optional<ReceivedRatchet> decode_received_ratchet(ByteView file);
std::filesystem::path received_ratchet_path(const std::filesystem::path& storagepath, const Hash16& destination);

// A destination's own ratchets (RNS/Destination.py, _persist_ratchets), in the file its program
// names: a MessagePack map
//   {"signature": signature of the packed list, "ratchets": MessagePack list of private keys}
// signed by the destination's identity, newest key first.
Bytes encode_destination_ratchets(const Identity& identity, const std::vector<Bytes>& private_keys);
// The keys, when the file is the reference's shape and its signature is the identity's; throws
// MsgpackError for a file that is not MessagePack, InvalidArgumentError naming what is wrong.
std::vector<Bytes> decode_destination_ratchets(const Identity& identity, ByteView file);

}  // namespace RNS::storage
