#pragma once

#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "hash.h"
#include "known_destinations.h"
#include "rns/bytes.h"

// storage/known_destinations, in the reference's format (RNS/Identity.py,
// save_known_destinations): one MessagePack map from destination hash to
//   [last heard (float), announce packet hash, public key, app data or nil, last used]
// where last used is 0 (never), -1 (retained) or a time. Every program reads it at start; only a
// program that holds no shared instance's place writes it.
namespace RNS::storage {

using KnownDestinationRecords = std::vector<std::pair<Hash16, KnownDestinations::Entry>>;

Bytes encode_known_destinations(const KnownDestinationRecords& records);

struct DecodedKnownDestinations {
  KnownDestinationRecords records;
  std::size_t skipped = 0;  // entries that do not have the reference's shape
};
// Throws MsgpackError when the file is not MessagePack or not a map; an entry that is not the
// reference's shape is skipped and counted, the others kept.
DecodedKnownDestinations decode_known_destinations(ByteView file);

std::filesystem::path known_destinations_path(const std::filesystem::path& storagepath);

// Reads the file into `known` (entries heard since the start win). A file that cannot be decoded
// is set aside and logged; one that cannot be read is logged. Returns how many entries it took.
std::size_t load_known_destinations(const std::filesystem::path& storagepath, KnownDestinations& known);
// Writes every entry of `known`; a failure is logged and leaves the old file as it was.
bool save_known_destinations(const std::filesystem::path& storagepath, const KnownDestinations& known);

}  // namespace RNS::storage
