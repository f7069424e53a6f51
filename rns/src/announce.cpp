/*
 * Builds, parses and checks the data of announce packets. The random hash is a random prefix
 * followed by the emission time in seconds, written big-endian. build_data signs the destination
 * hash, public key, name hash, random hash, optional ratchet and app data, then lays out key, name
 * hash, random hash, ratchet, signature and app data. parse splits that layout back into Fields by
 * fixed lengths. validate checks the signature over signed_data, then checks that the name hash
 * and the announced identity's hash derive the given destination hash.
 */
#include "rns/announce.h"

#include <ctime>
#include <stdexcept>
#include <string>

#include "rns/crypto/random.h"
#include "rns/destination_names.h"
#include "rns/error.h"

namespace RNS::Announce {

namespace {

// The timestamp fills the bytes of the random hash after its prefix; kLargestTimestamp is the
// largest value those bytes can hold.
constexpr std::size_t kTimestampLength = RANDOM_HASH_LENGTH - RANDOM_PREFIX_LENGTH;
constexpr std::uint64_t kLargestTimestamp = (std::uint64_t{1} << (8 * kTimestampLength)) - 1;

void require_length(ByteView field, std::size_t length, const char* what) {
  if (field.size() != length) {
    throw InvalidArgumentError(std::string(what) + " must be " + std::to_string(length) +
                                " bytes, got " + std::to_string(field.size()));
  }
}

// Takes the next `length` bytes of data from offset on.
Bytes take(ByteView data, std::size_t& offset, std::size_t length) {
  // Callers keep offset + length within data; parse checks the minimum total length before any
  // take, so each fixed-length take stays inside.
  auto field = data.subspan(offset, length);
  offset += length;
  return Bytes(field.begin(), field.end());
}

}  // namespace

Bytes make_random_hash(ByteView random_prefix, std::uint64_t unix_seconds) {
  require_length(random_prefix, RANDOM_PREFIX_LENGTH, "random prefix");
  // Rejecting larger times means emission_timestamp reads back exactly the value written here.
  if (unix_seconds > kLargestTimestamp) throw InvalidArgumentError("announce time out of range");
  Bytes out(random_prefix.begin(), random_prefix.end());
  // i counts down from kTimestampLength - 1 to 0, so the most significant byte goes first: the
  // value 258 ends in the bytes 01 02, preceded by zero bytes.
  for (std::size_t i = kTimestampLength; i-- > 0;) {
    out.push_back(static_cast<std::uint8_t>(unix_seconds >> (8 * i)));
  }
  return out;
}

Bytes make_random_hash() {
  Bytes random = Identity::get_random_hash();
  // Only the first RANDOM_PREFIX_LENGTH bytes of a fresh random hash are kept; the rest is
  // replaced by the current time.
  return make_random_hash(ByteView(random).first(RANDOM_PREFIX_LENGTH),
                          static_cast<std::uint64_t>(std::time(nullptr)));
}

std::uint64_t emission_timestamp(ByteView random_hash) {
  require_length(random_hash, RANDOM_HASH_LENGTH, "random hash");
  std::uint64_t value = 0;
  // Reads the bytes after the prefix as a big-endian integer, the inverse of make_random_hash's
  // encoding.
  for (std::uint8_t byte : random_hash.subspan(RANDOM_PREFIX_LENGTH)) value = value << 8 | byte;
  return value;
}

Bytes signed_data(ByteView destination_hash, const Fields& fields) {
  return concat(destination_hash, fields.public_key, fields.name_hash, fields.random_hash,
                fields.ratchet.value_or(Bytes{}), fields.app_data.value_or(Bytes{}));
}

Bytes build_data(const Identity& identity, ByteView destination_hash, ByteView name_hash,
                 ByteView random_hash, std::optional<ByteView> ratchet_public,
                 std::optional<ByteView> app_data) {
  require_length(destination_hash, Identity::TRUNCATED_HASHLENGTH_BYTES, "destination hash");
  require_length(name_hash, Identity::NAME_HASH_LENGTH_BYTES, "name hash");
  require_length(random_hash, RANDOM_HASH_LENGTH, "random hash");
  if (ratchet_public) require_length(*ratchet_public, Identity::RATCHETSIZE_BYTES, "ratchet");

  // An absent ratchet or absent app data adds no bytes, so this signed message has the same layout
  // that signed_data rebuilds on the receiving side.
  ByteView ratchet = ratchet_public.value_or(ByteView{});
  ByteView extra = app_data.value_or(ByteView{});
  Bytes signature = identity.sign(concat(destination_hash, identity.get_public_key(), name_hash,
                                         random_hash, ratchet, extra));
  return concat(identity.get_public_key(), name_hash, random_hash, ratchet, signature, extra);
}

Packet build_packet(const Identity& identity, ByteView destination_hash, ByteView name_hash,
                    ByteView random_hash, std::optional<ByteView> ratchet_public,
                    std::optional<ByteView> app_data, bool path_response) {
  Packet packet;
  packet.packet_type = Packet::ANNOUNCE;
  packet.destination_type = DestinationType::SINGLE;
  // The receiver reads this flag to decide whether parse expects a ratchet field after the random
  // hash.
  packet.context_flag = ratchet_public ? Packet::FLAG_SET : Packet::FLAG_UNSET;
  packet.context = path_response ? Packet::PATH_RESPONSE : Packet::NONE;
  packet.destination_hash.assign(destination_hash.begin(), destination_hash.end());
  packet.data = build_data(identity, destination_hash, name_hash, random_hash, ratchet_public, app_data);
  return packet;
}

std::optional<Fields> parse(ByteView data, bool has_ratchet) {
  if (data.size() < (has_ratchet ? MIN_LENGTH_WITH_RATCHET : MIN_LENGTH)) return std::nullopt;
  Fields fields;
  std::size_t offset = 0;
  fields.public_key = take(data, offset, Identity::KEYSIZE_BYTES);
  fields.name_hash = take(data, offset, Identity::NAME_HASH_LENGTH_BYTES);
  fields.random_hash = take(data, offset, RANDOM_HASH_LENGTH);
  if (has_ratchet) fields.ratchet = take(data, offset, Identity::RATCHETSIZE_BYTES);
  fields.signature = take(data, offset, Identity::SIGLENGTH_BYTES);
  // App data is whatever follows the signature; when nothing follows, it stays absent rather than
  // empty.
  if (offset < data.size()) fields.app_data = take(data, offset, data.size() - offset);
  return fields;
}

Result validate(ByteView destination_hash, ByteView data, bool has_ratchet) {
  Result result;
  result.fields = parse(data, has_ratchet);
  // A destination hash of the wrong size counts as Malformed even when the data parsed, and the
  // parsed fields are still returned.
  if (!result.fields || destination_hash.size() != Identity::TRUNCATED_HASHLENGTH_BYTES) {
    result.validity = Validity::Malformed;
    return result;
  }
  const Fields& fields = *result.fields;
  Identity announced = Identity::from_public_key(fields.public_key);
  // The signature is checked before the hash, so a correctly signed announce for another
  // destination yields HashMismatch, not BadSignature.
  if (!announced.validate(fields.signature, signed_data(destination_hash, fields))) {
    result.validity = Validity::BadSignature;
  } else if (!equal(RNS::destination_hash(fields.name_hash, ByteView(announced.hash())),
                    destination_hash)) {
    result.validity = Validity::HashMismatch;
  } else {
    result.validity = Validity::Valid;
  }
  return result;
}

Result validate(const Packet& packet) {
  // Packets that are not announces get a default-constructed Result, with no parsing attempted.
  if (packet.packet_type != Packet::ANNOUNCE) return Result{};
  return validate(packet.destination_hash, packet.data, packet.context_flag == Packet::FLAG_SET);
}

}  // namespace RNS::Announce
