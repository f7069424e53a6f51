/*
 * Converts packets between their Packet fields and the wire form: a flags byte, a hop count, a
 * transport id for HEADER_2 only, the destination hash, a context byte and the payload. unpack
 * fills the fields and keeps the received bytes in raw. The hash methods then use raw whenever it
 * is set, so a received packet hashes exactly as it arrived. The static helpers edit raw bytes
 * directly, inserting, replacing or removing the transport id or rewriting the hop count, without
 * parsing the rest.
 */
#include "rns/packet.h"

#include <stdexcept>
#include <string>

#include "rns/crypto/hashes.h"
#include "rns/error.h"

namespace RNS {

namespace {

// Flag bits as unpack reads them: the header type, context flag and transport type, then the
// destination type in bits 3-2 and the packet type in bits 1-0.
constexpr std::uint8_t kHeaderTypeBit = 0x40;
constexpr std::uint8_t kContextFlagBit = 0x20;
constexpr std::uint8_t kTransportTypeBit = 0x10;
// Keeps only the destination type and packet type, the sole flag bits that enter a packet's hash.
constexpr std::uint8_t kLowNibble = 0x0F;

bool is_header_2(std::uint8_t flags) { return (flags & kHeaderTypeBit) != 0; }

std::size_t header_size(std::uint8_t flags) {
  return is_header_2(flags) ? Packet::HEADER_MAXSIZE : Packet::HEADER_MINSIZE;
}

void require(bool condition, const char* message) {
  if (!condition) throw InvalidArgumentError(message);
}

// Checks the length and also that the header-type bit matches the form the caller needs, so
// insert_transport_id takes only HEADER_1 input and replace or strip take only HEADER_2.
void require_raw(ByteView raw, bool header_2) {
  require(raw.size() >= (header_2 ? Packet::HEADER_MAXSIZE : Packet::HEADER_MINSIZE),
          "raw packet shorter than its header");
  require(is_header_2(raw[0]) == header_2,
          header_2 ? "raw packet is not HEADER_2" : "raw packet is not HEADER_1");
}

void require_address(ByteView address, const char* what) {
  if (address.size() != Packet::ADDRESS_LENGTH) {
    throw InvalidArgumentError(std::string(what) + " must be 16 bytes, got " +
                                std::to_string(address.size()));
  }
}

// The part of a raw packet after the flags, hops and (for HEADER_2) transport id.
ByteView hashed_tail(ByteView raw) { return raw.subspan(is_header_2(raw[0]) ? 18 : 2); }

}  // namespace

std::optional<Packet> Packet::unpack(ByteView raw) {
  // Malformed input yields nullopt rather than an exception; pack, in contrast, throws.
  if (raw.size() < HEADER_MINSIZE) return std::nullopt;
  std::uint8_t flags = raw[0];
  // A hop count at or above PATHFINDER_M is rejected like a short packet.
  if (raw.size() < header_size(flags) || raw[1] >= PATHFINDER_M) return std::nullopt;

  Packet packet;
  packet.ifac_flag = (flags & IFAC_FLAG) != 0;
  packet.header_type = is_header_2(flags) ? HEADER_2 : HEADER_1;
  packet.context_flag = (flags & kContextFlagBit) ? FLAG_SET : FLAG_UNSET;
  packet.transport_type = (flags & kTransportTypeBit) ? TransportType::TRANSPORT : TransportType::BROADCAST;
  // For example, flags 0x5D give HEADER_2 and TRANSPORT, an unset context flag, destination type 3
  // and packet type 1.
  packet.destination_type = (flags >> 2) & 0x03;
  packet.packet_type = flags & 0x03;
  packet.hops = raw[1];

  std::size_t offset = 2;
  if (packet.header_type == HEADER_2) {
    packet.transport_id.emplace(raw.begin() + 2, raw.begin() + 2 + ADDRESS_LENGTH);
    offset += ADDRESS_LENGTH;
  }
  auto address = raw.subspan(offset, ADDRESS_LENGTH);
  packet.destination_hash.assign(address.begin(), address.end());
  offset += ADDRESS_LENGTH;
  // Whatever follows the context byte is the payload, which may be empty.
  packet.context = raw[offset++];
  auto payload = raw.subspan(offset);
  packet.data.assign(payload.begin(), payload.end());
  // Keeping the received bytes makes get_hash and get_hashable_part reproduce them rather than
  // repack the fields.
  packet.raw.assign(raw.begin(), raw.end());
  return packet;
}

std::uint8_t Packet::get_packed_flags() const {
  require(header_type <= HEADER_2, "header type out of range");
  require(context_flag <= FLAG_SET, "context flag out of range");
  require(transport_type <= TransportType::TRANSPORT, "transport type out of range");
  require(destination_type <= DestinationType::LINK, "destination type out of range");
  require(packet_type <= PROOF, "packet type out of range");
  // An LRPROOF context always packs the LINK destination type, whatever destination_type holds.
  std::uint8_t type = context == LRPROOF ? DestinationType::LINK : destination_type;
  return static_cast<std::uint8_t>(header_type << 6 | context_flag << 5 | transport_type << 4 |
                                   type << 2 | packet_type);
}

Bytes Packet::pack(std::size_t mtu) const {
  std::uint8_t flags = get_packed_flags();
  require_address(destination_hash, "destination hash");
  // A HEADER_2 packet must carry a transport id, and a HEADER_1 packet must not.
  require(transport_id.has_value() == (header_type == HEADER_2),
          "a transport id goes with HEADER_2 and only with it");
  if (transport_id) require_address(*transport_id, "transport id");

  std::size_t length = header_size(flags) + data.size();
  // The whole packet, header included, must fit in mtu; a longer one throws LengthError and
  // nothing is built.
  if (length > mtu) {
    throw LengthError("packet of " + std::to_string(length) + " bytes exceeds the MTU of " +
                            std::to_string(mtu));
  }
  Bytes out;
  out.reserve(length);
  out.push_back(flags);
  out.push_back(hops);
  if (transport_id) append(out, *transport_id);
  append(out, destination_hash);
  out.push_back(context);
  append(out, data);
  return out;
}

// Hops, the header type, the transport bits and any transport id are left out. A packet therefore
// keeps the same hash while relays count hops or add and strip transport ids.
Bytes Packet::get_hashable_part() const {
  if (!raw.empty()) {
    require(raw.size() >= header_size(raw[0]), "raw packet shorter than its header");
    return concat(Bytes{static_cast<std::uint8_t>(raw[0] & kLowNibble)}, hashed_tail(raw));
  }
  return concat(Bytes{static_cast<std::uint8_t>(get_packed_flags() & kLowNibble)},
                destination_hash, Bytes{context}, data);
}

Bytes Packet::get_hash() const {
  // Hashed in parts, so the hashable part is never copied together.
  if (!raw.empty()) {
    require(raw.size() >= header_size(raw[0]), "raw packet shorter than its header");
    const std::uint8_t masked = raw[0] & kLowNibble;
    return Cryptography::sha256_concat({ByteView(&masked, 1), hashed_tail(raw)});
  }
  const std::uint8_t masked = get_packed_flags() & kLowNibble;
  return Cryptography::sha256_concat(
      {ByteView(&masked, 1), destination_hash, ByteView(&context, 1), data});
}

// The SHA-256 digest is 32 bytes; its first ADDRESS_LENGTH bytes are kept.
Bytes Packet::getTruncatedHash() const {
  Bytes hash = get_hash();
  hash.resize(ADDRESS_LENGTH);
  return hash;
}

Bytes Packet::insert_transport_id(ByteView raw, ByteView transport_id) {
  require_raw(raw, false);
  require_address(transport_id, "transport id");
  Bytes out;
  out.reserve(raw.size() + ADDRESS_LENGTH);
  // Marks the packet HEADER_2 and TRANSPORT and keeps its destination and packet type, so its hash
  // is unchanged.
  out.push_back(static_cast<std::uint8_t>(kHeaderTypeBit | kTransportTypeBit | (raw[0] & kLowNibble)));
  out.push_back(raw[1]);
  append(out, transport_id);
  append(out, raw.subspan(2));
  return out;
}

Bytes Packet::replace_transport_id(ByteView raw, ByteView transport_id) {
  require_raw(raw, true);
  require_address(transport_id, "transport id");
  Bytes out(raw.begin(), raw.end());
  // Overwrites the 16 bytes after flags and hops in the copy; nothing else moves.
  std::copy(transport_id.begin(), transport_id.end(), out.begin() + 2);
  return out;
}

Bytes Packet::strip_transport_id(ByteView raw) {
  require_raw(raw, true);
  Bytes out;
  out.reserve(raw.size() - ADDRESS_LENGTH);
  // Masking to the low nibble makes the packet HEADER_1 and BROADCAST again.
  out.push_back(raw[0] & kLowNibble);
  out.push_back(raw[1]);
  append(out, raw.subspan(2 + ADDRESS_LENGTH));
  return out;
}

void Packet::set_raw_hops(Bytes& raw, std::uint8_t hops) {
  require(raw.size() >= 2, "raw packet has no hop count");
  // Hops are not hashed, so rewriting them in place leaves the packet hash unchanged.
  raw[1] = hops;
}

}  // namespace RNS
