/*
 * Reads and writes the known destinations file. The file is a MessagePack map from 16-byte
 * destination hashes to arrays [last heard, announce packet hash, public key, app data or nil,
 * last used]. Decoding skips and counts malformed entries, but a file whose top value is not a map
 * throws. load_known_destinations sets such a file aside and restores the good entries into
 * KnownDestinations. Saving writes the full current entry set.
 */
#include "storage/known_destinations_file.h"

#include "rns/error.h"
#include "rns/identity.h"
#include "rns/log.h"
#include "rns/msgpack.h"
#include "storage/stored_file.h"

namespace RNS::storage {

namespace {

// as umsgpack packs the reference's values: the marks 0 and -1 are integers, times are floats
MsgpackValue last_used_value(double last_used) {
  // RETAINED is written as the integer -1 and zero as the integer 0. Any other time stays a float.
  if (last_used == 0) return 0;
  if (last_used == KnownDestinations::RETAINED) return -1;
  return last_used;
}

// An entry is rejected if it has fewer than four fields, a packet hash not exactly Hash32-sized, a
// public key not Identity::KEYSIZE_BYTES long, or a field of the wrong type.
std::optional<KnownDestinations::Entry> entry_from(const MsgpackValue& value) {
  if (value.type() != MsgpackValue::Type::Array) return std::nullopt;
  const auto& fields = value.as_array();
  if (fields.size() < 4) return std::nullopt;
  try {
    KnownDestinations::Entry entry;
    entry.last_heard = fields[0].as_float();
    const Bytes& packet_hash = fields[1].as_bin();
    if (packet_hash.size() != entry.announce_packet_hash.size()) return std::nullopt;
    entry.announce_packet_hash = to_hash32(packet_hash);
    entry.public_key = fields[2].as_bin();
    if (entry.public_key.size() != Identity::KEYSIZE_BYTES) return std::nullopt;
    if (!fields[3].is_nil()) entry.app_data = fields[3].as_bin();
    // The reference's older files have four fields; it reads the missing mark as never used.
    entry.last_used = fields.size() > 4 ? fields[4].as_float() : 0.0;
    return entry;
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

}  // namespace

Bytes encode_known_destinations(const KnownDestinationRecords& records) {
  MsgpackValue::Map map;
  map.reserve(records.size());
  for (const auto& [destination, entry] : records) {
    MsgpackValue app_data = entry.app_data ? MsgpackValue(*entry.app_data) : MsgpackValue(nullptr);
    map.emplace_back(to_bytes(destination),
                     MsgpackValue::Array{entry.last_heard, to_bytes(entry.announce_packet_hash), entry.public_key,
                                         std::move(app_data), last_used_value(entry.last_used)});
  }
  return pack(MsgpackValue(std::move(map)));
}

DecodedKnownDestinations decode_known_destinations(ByteView file) {
  // umsgpack.load reads the first value and ignores what follows, as unpack_prefix does.
  const MsgpackValue value = unpack_prefix(file).value;
  DecodedKnownDestinations decoded;
  // A top value that is not a map throws MsgpackError out of this function. Only individual
  // entries are skipped.
  for (const auto& [key, item] : value.as_map()) {
    // Keys must be binary and exactly 16 bytes. Any other key counts as skipped without its value
    // being examined.
    auto entry = key.type() == MsgpackValue::Type::Bin && key.as_bin().size() == 16 ? entry_from(item) : std::nullopt;
    if (!entry) {
      ++decoded.skipped;
      continue;
    }
    decoded.records.emplace_back(to_hash16(key.as_bin()), std::move(*entry));
  }
  return decoded;
}

std::filesystem::path known_destinations_path(const std::filesystem::path& storagepath) {
  return storagepath / "known_destinations";
}

// Returns how many entries were restored. Read errors, an empty result from read_stored_file and
// an undecodable file all give 0. A file that is not a map is also set aside before returning.
std::size_t load_known_destinations(const std::filesystem::path& storagepath, KnownDestinations& known) {
  const auto path = known_destinations_path(storagepath);
  std::optional<Bytes> file;
  try {
    file = read_stored_file(path);
  } catch (const FileError& error) {
    log(std::string("Could not load known destinations: ") + error.what(), LOG_ERROR);
    return 0;
  }
  if (!file) return 0;
  DecodedKnownDestinations decoded;
  try {
    decoded = decode_known_destinations(*file);
  } catch (const MsgpackError& error) {
    set_aside_and_report(path, "known destinations", error.what());
    return 0;
  }
  if (decoded.skipped > 0) {
    log("Skipped " + std::to_string(decoded.skipped) + " malformed entries of " + path.string(), LOG_WARNING);
  }
  for (auto& [destination, entry] : decoded.records) known.restore(destination, std::move(entry));
  log_lazy(LOG_VERBOSE, [&] { return "Loaded " + std::to_string(decoded.records.size()) + " known destinations from storage"; });
  return decoded.records.size();
}

// Any exception from encoding or writing is logged and reported as false, never thrown.
bool save_known_destinations(const std::filesystem::path& storagepath, const KnownDestinations& known) {
  try {
    write_stored_file(known_destinations_path(storagepath), encode_known_destinations(known.entries()));
    return true;
  } catch (const std::exception& error) {
    log(std::string("Could not save known destinations: ") + error.what(), LOG_ERROR);
    return false;
  }
}

}  // namespace RNS::storage
