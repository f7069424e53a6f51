// What the stack keeps across restarts, in the reference's file formats: known destinations,
// the tunnel table and cached announces. Files under tests/data/storage were written by the
// reference; ours must read them and write the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rns/error.h"
#include "rns/msgpack.h"
#include "storage/announce_cache_file.h"
#include "storage/known_destinations_file.h"
#include "storage/stored_file.h"
#include "storage/tunnels_file.h"
#include "support/temp_dir.h"

using namespace RNS;
using testing_support::TempDir;

namespace {

// Fixtures are found from the MESHLARK_SOURCE_DIR macro rather than the working directory, so the
// tests read the same files wherever they are run from.
const std::filesystem::path kStorageData = std::filesystem::path(MESHLARK_SOURCE_DIR) / "tests/data/storage";

// The fixture must be readable: the optional result of read_stored_file is dereferenced without a
// check.
Bytes file_bytes(const std::filesystem::path& path) { return *storage::read_stored_file(path); }

// Fills length bytes counting up from first and wraps modulo 256 through the uint8_t cast, so
// sequence(254, 4) gives fe ff 00 01; distinct contents show that each field landed in its own
// place.
Bytes sequence(std::uint8_t first, std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Hash16 hash16(const std::string& hex) { return to_hash16(from_hex(hex)); }

}  // namespace

// Decoding alone would miss differences in field order or number encoding; re-encoding the decoded
// records and comparing against the reference's bytes checks both.
TEST(KnownDestinationsFile, ReadsTheReferencesFileAndWritesItByteForByte) {
  const Bytes written_by_reference = file_bytes(kStorageData / "known_destinations");
  auto decoded = storage::decode_known_destinations(written_by_reference);
  EXPECT_EQ(decoded.skipped, 0u);
  ASSERT_EQ(decoded.records.size(), 3u);

  const auto& [used_hash, used] = decoded.records[0];
  EXPECT_EQ(used_hash, hash16("00112233445566778899aabbccddeeff"));
  // The times use binary fractions such as .25 and .5, which survive a double round trip exactly,
  // so exact equality is a fair test.
  EXPECT_EQ(used.last_heard, 1700000000.25);
  EXPECT_EQ(to_bytes(used.announce_packet_hash), sequence(0, 32));
  EXPECT_EQ(used.public_key, sequence(0, 64));
  // The first record has no app data at all, while the third has empty app data; the format keeps
  // "absent" and "empty" apart and the round trip must too.
  EXPECT_FALSE(used.app_data);
  EXPECT_EQ(used.last_used, 1700000100.5);
  EXPECT_EQ(decoded.records[1].second.app_data, to_bytes("app"));
  EXPECT_EQ(decoded.records[1].second.last_used, 0.0);
  EXPECT_EQ(decoded.records[2].second.app_data, Bytes{});
  // The third record stores the RETAINED marker in last_used instead of a time.
  EXPECT_EQ(decoded.records[2].second.last_used, KnownDestinations::RETAINED);

  EXPECT_EQ(storage::encode_known_destinations(decoded.records), written_by_reference);
}

TEST(KnownDestinationsFile, OlderAndMalformedEntriesOfTheReference) {
  auto decoded = storage::decode_known_destinations(file_bytes(kStorageData / "known_destinations_legacy"));
  // The four-field entry reads as never used; the short key and the short public key are skipped.
  ASSERT_EQ(decoded.records.size(), 1u);
  EXPECT_EQ(decoded.records[0].first, hash16("1112131415161718191a1b1c1d1e1f20"));
  EXPECT_EQ(decoded.records[0].second.last_used, 0.0);
  EXPECT_EQ(decoded.skipped, 2u);

  // None of these is a top-level map: empty input, an empty array (0x90), the byte 0xc1 that
  // msgpack never assigns, and raw text. A wrong whole file throws, while bad single entries are
  // only counted in skipped.
  for (const Bytes& not_a_map : {Bytes{}, Bytes{0x90}, Bytes{0xc1}, to_bytes("garbage")}) {
    EXPECT_THROW(storage::decode_known_destinations(not_a_map), MsgpackError);
  }
}

TEST(KnownDestinationsFile, SavedDestinationsAreRecalledByANewStackAndDamageIsKeptAside) {
  TempDir storage_dir;
  KnownDestinations before;
  const Bytes public_key = sequence(9, 64);
  Hash32 packet_hash{};
  packet_hash[0] = 7;
  before.remember(packet_hash, hash16("aa00000000000000000000000000000a"), public_key, to_bytes("x"), 1700000000.0);
  before.retain(hash16("aa00000000000000000000000000000a"));
  ASSERT_TRUE(storage::save_known_destinations(storage_dir.path(), before));

  KnownDestinations after;
  // load_known_destinations returns how many entries it took in, which here is the one saved.
  EXPECT_EQ(storage::load_known_destinations(storage_dir.path(), after), 1u);
  auto recalled = after.recall(hash16("aa00000000000000000000000000000a"));
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->get_public_key(), public_key);
  EXPECT_EQ(after.recall_app_data(hash16("aa00000000000000000000000000000a")), to_bytes("x"));

  // A damaged file loses nothing: it is kept aside and what is known stays known.
  const auto file = storage::known_destinations_path(storage_dir.path());
  // 0x93 opens a msgpack array of three elements, but only one follows, so the file cannot be
  // decoded.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\x93\x01";
  // A failed load reports 0 entries and moves the damaged file away instead of deleting it.
  EXPECT_EQ(storage::load_known_destinations(storage_dir.path(), after), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Counts renamed copies by their known_destinations.corrupt- prefix; exactly one must exist.
  std::size_t kept_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storage_dir.path())) {
    kept_aside += entry.path().filename().string().starts_with("known_destinations.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(kept_aside, 1u);
  // The entries loaded earlier stay in memory after the failed load.
  EXPECT_TRUE(after.knows(hash16("aa00000000000000000000000000000a")));
}

TEST(KnownDestinations, CleaningKeepsWhatHasAPathIsRetainedOrWasUsedLately) {
  constexpr double now = 1'800'000'000;
  constexpr double week = 60.0 * 60 * 24 * 7;
  struct Case {
    const char* name;
    double last_heard;
    double last_used;
    bool has_path;
    bool kept;
  };
  // The outcomes bound the windows: a never-used entry heard 60 s ago is kept but one heard 600 s
  // ago is not, and one used a week ago is kept but one used two weeks ago is not. A path or
  // RETAINED overrides both.
  const Case cases[] = {
      {"never used, heard just now", now - 60, 0, false, true},
      {"never used, heard 10 minutes ago", now - 600, 0, false, false},
      {"never used, old, with a path", now - 600, 0, true, true},
      {"used a week ago", now - 2 * week, now - week, false, true},
      {"used two weeks ago", now - 3 * week, now - 2 * week, false, false},
      {"retained, long silent", now - 9 * week, KnownDestinations::RETAINED, false, true},
  };
  KnownDestinations known;
  Hash16 hash{};
  for (const auto& c : cases) {
    // Each case's key has its 1-based index in byte 0, so the path predicate and the final check
    // map a key back to cases[key[0] - 1].
    ++hash[0];
    known.restore(hash, KnownDestinations::Entry{c.last_heard, {}, sequence(1, 64), std::nullopt, c.last_used});
  }
  // clean asks the predicate whether a destination has a path and returns the entries it dropped.
  auto forgotten = known.clean(now, [&](const Hash16& destination) { return cases[destination[0] - 1].has_path; });
  for (std::uint8_t i = 0; i < std::size(cases); ++i) {
    Hash16 key{};
    key[0] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(known.knows(key), cases[i].kept) << cases[i].name;
  }
  // The two dropped entries are "heard 10 minutes ago" and "used two weeks ago".
  EXPECT_EQ(forgotten.size(), 2u);
}

TEST(TunnelsFile, ReadsTheReferencesFileAndWritesItByteForByte) {
  const Bytes written_by_reference = file_bytes(kStorageData / "tunnels");
  auto decoded = storage::decode_tunnels(written_by_reference);
  EXPECT_EQ(decoded.skipped, 0u);
  ASSERT_EQ(decoded.tunnels.size(), 2u);
  const auto& first = decoded.tunnels[0];
  EXPECT_EQ(to_bytes(first.tunnel.id), sequence(0, 32));
  // interface_hash is optional: the first tunnel has one, the second has none.
  EXPECT_EQ(to_bytes(*first.interface_hash), sequence(100, 32));
  EXPECT_EQ(first.tunnel.expires, 1700028800.5);
  ASSERT_EQ(first.tunnel.paths.size(), 1u);
  const auto& path = first.tunnel.paths.at(hash16("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(path.timestamp, 1700000000.5);
  EXPECT_EQ(to_bytes(path.next_hop), Bytes(16, 0xaa));
  EXPECT_EQ(path.hops, 2);
  EXPECT_EQ(path.expires, 1700604800.5);
  ASSERT_EQ(path.random_blobs.size(), 2u);
  EXPECT_EQ(transport::timebase_from_random_blob(path.random_blobs[0]), 0x65538100u);
  EXPECT_EQ(to_bytes(path.announce_packet_hash), sequence(200, 32));
  EXPECT_FALSE(decoded.tunnels[1].interface_hash);
  EXPECT_TRUE(decoded.tunnels[1].tunnel.paths.empty());

  // A byte-for-byte match means the paths and the optional interface hash are written exactly as
  // the reference writes them.
  EXPECT_EQ(storage::encode_tunnels(decoded.tunnels), written_by_reference);
}

TEST(TunnelsFile, MalformedTunnelsAndPathsAreSkippedTheOthersKept) {
  const MsgpackValue good_path = MsgpackValue::Array{Bytes(16, 1), 1.0, Bytes(16, 2), 1, 2.0, MsgpackValue::Array{},
                                                     nullptr, Bytes(32, 3)};
  // Each copy of good_path changes one field: index 5 holds the random blobs, index 3 the hops and
  // index 0 the destination.
  MsgpackValue short_blob_path = good_path;
  short_blob_path.as_array()[5] = MsgpackValue::Array{Bytes(9, 0)};
  MsgpackValue too_many_hops = good_path;
  // 300 is more than one byte can hold.
  too_many_hops.as_array()[3] = 300;
  MsgpackValue short_destination = good_path;
  short_destination.as_array()[0] = Bytes(15, 1);
  const MsgpackValue file = MsgpackValue::Array{
      MsgpackValue::Array{Bytes(32, 9), nullptr,
                          MsgpackValue::Array{good_path, short_blob_path, too_many_hops, short_destination}, 5.0},
      MsgpackValue::Array{Bytes(31, 9), nullptr, MsgpackValue::Array{}, 5.0},   // short id
      MsgpackValue::Array{Bytes(32, 8), nullptr, MsgpackValue::Array{}, "x"},   // expiry not a number
      "not a tunnel",
  };
  auto decoded = storage::decode_tunnels(pack(file));
  ASSERT_EQ(decoded.tunnels.size(), 1u);
  EXPECT_EQ(decoded.tunnels[0].tunnel.paths.size(), 1u);
  // Six entries are skipped: the three bad paths inside the tunnel that is kept, plus the short
  // id, the non-numeric expiry and the string.
  EXPECT_EQ(decoded.skipped, 6u);
  // A top-level map instead of an array rejects the whole file.
  EXPECT_THROW(storage::decode_tunnels(pack(MsgpackValue::Map{})), MsgpackError);
}

TEST(CachedAnnounceFile, RoundTripsAndRefusesOtherShapes) {
  const storage::CachedAnnounce announce{sequence(0, 170), std::string("TCPInterface[Peer/127.0.0.1:4242]")};
  auto decoded = storage::decode_cached_announce(storage::encode_cached_announce(announce));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->raw, announce.raw);
  EXPECT_EQ(decoded->interface_name, announce.interface_name);
  // The reference writes [raw, name]: a list of two, bin then str.
  EXPECT_EQ(storage::encode_cached_announce({Bytes{1}, std::nullopt}), (Bytes{0x92, 0xc4, 0x01, 0x01, 0xc0}));
  // Refused shapes: an array of one, raw given as an integer instead of bin, a bare nil, and empty
  // input.
  for (const Bytes& other : {Bytes{0x91, 0xc4, 0x00}, Bytes{0x92, 0x01, 0xc0}, Bytes{0xc0}, Bytes{}}) {
    EXPECT_FALSE(storage::decode_cached_announce(other));
  }
  Hash32 packet_hash{};
  packet_hash[31] = 0xab;
  // The file name is the packet hash as 64 lowercase hex digits under announces/; with only the
  // last byte set, that is 62 zeros followed by ab.
  EXPECT_EQ(storage::cached_announce_path("/x/cache", packet_hash).string(),
            "/x/cache/announces/" + std::string(62, '0') + "ab");
}
