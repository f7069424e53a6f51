#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

class Interface;

// Destination types as they appear in bits 3-2 of the flags byte (Destination.SINGLE ...).
namespace DestinationType {
inline constexpr std::uint8_t SINGLE = 0x00;
inline constexpr std::uint8_t GROUP = 0x01;
inline constexpr std::uint8_t PLAIN = 0x02;
inline constexpr std::uint8_t LINK = 0x03;
}  // namespace DestinationType

// Propagation types as they appear in bit 4 of the flags byte (Transport.BROADCAST ...).
namespace TransportType {
inline constexpr std::uint8_t BROADCAST = 0x00;
inline constexpr std::uint8_t TRANSPORT = 0x01;
}  // namespace TransportType

// A Reticulum packet as plain data (RNS/Packet.py): header fields, payload and raw bytes. It
// holds no destination and encrypts nothing; callers put the final (encrypted or plain) payload
// in `data`.
//
//   HEADER_1: flags | hops | destination hash (16) | context | data
//   HEADER_2: flags | hops | transport id (16) | destination hash (16) | context | data
//   flags:    ifac (bit 7) | header type (6) | context flag (5) | transport type (4) |
//             destination type (3-2) | packet type (1-0)
class Packet {
 public:
  // Packet types.
  static constexpr std::uint8_t DATA = 0x00;
  static constexpr std::uint8_t ANNOUNCE = 0x01;
  static constexpr std::uint8_t LINKREQUEST = 0x02;
  static constexpr std::uint8_t PROOF = 0x03;

  // Header types.
  static constexpr std::uint8_t HEADER_1 = 0x00;  // destination hash only
  static constexpr std::uint8_t HEADER_2 = 0x01;  // transport id, then destination hash

  // Context flag values (bit 5; set when an announce carries a ratchet).
  static constexpr std::uint8_t FLAG_UNSET = 0x00;
  static constexpr std::uint8_t FLAG_SET = 0x01;

  // Context byte values.
  static constexpr std::uint8_t NONE = 0x00;            // generic data
  static constexpr std::uint8_t RESOURCE = 0x01;        // resource data part
  static constexpr std::uint8_t RESOURCE_ADV = 0x02;    // resource advertisement
  static constexpr std::uint8_t RESOURCE_REQ = 0x03;    // resource part request
  static constexpr std::uint8_t RESOURCE_HMU = 0x04;    // resource hashmap update
  static constexpr std::uint8_t RESOURCE_PRF = 0x05;    // resource proof
  static constexpr std::uint8_t RESOURCE_ICL = 0x06;    // resource initiator cancel
  static constexpr std::uint8_t RESOURCE_RCL = 0x07;    // resource receiver cancel
  static constexpr std::uint8_t CACHE_REQUEST = 0x08;   // cache request
  static constexpr std::uint8_t REQUEST = 0x09;         // link request
  static constexpr std::uint8_t RESPONSE = 0x0A;        // link response
  static constexpr std::uint8_t PATH_RESPONSE = 0x0B;   // announce answering a path request
  static constexpr std::uint8_t COMMAND = 0x0C;         // command
  static constexpr std::uint8_t COMMAND_STATUS = 0x0D;  // command status
  static constexpr std::uint8_t CHANNEL = 0x0E;         // link channel data
  static constexpr std::uint8_t KEEPALIVE = 0xFA;       // link keepalive
  static constexpr std::uint8_t LINKIDENTIFY = 0xFB;    // link peer identification
  static constexpr std::uint8_t LINKCLOSE = 0xFC;       // link close
  static constexpr std::uint8_t LINKPROOF = 0xFD;       // link packet proof (unused on the wire)
  static constexpr std::uint8_t LRRTT = 0xFE;           // link round-trip time measurement
  static constexpr std::uint8_t LRPROOF = 0xFF;         // link request proof

  // Sizes in bytes (Reticulum.MTU ... and Transport.PATHFINDER_M).
  static constexpr std::size_t MTU = 500;
  static constexpr std::size_t ADDRESS_LENGTH = 16;  // destination hashes and transport ids
  static constexpr std::size_t HEADER_MINSIZE = 2 + 1 + ADDRESS_LENGTH;      // 19
  static constexpr std::size_t HEADER_MAXSIZE = 2 + 1 + 2 * ADDRESS_LENGTH;  // 35
  static constexpr std::size_t IFAC_MIN_SIZE = 1;
  static constexpr std::size_t MDU = MTU - HEADER_MAXSIZE - IFAC_MIN_SIZE;  // 464
  static constexpr std::size_t PLAIN_MDU = MDU;
  // Largest plaintext of one SINGLE packet: room for the ephemeral key (32), the Token overhead
  // (48) and at least one pad byte.
  static constexpr std::size_t ENCRYPTED_MDU = (MDU - 48 - 32) / 16 * 16 - 1;  // 383
  static constexpr std::uint8_t PATHFINDER_M = 128;  // hop counts from here on are malformed

  static constexpr std::uint8_t IFAC_FLAG = 0x80;

  std::uint8_t header_type = HEADER_1;
  std::uint8_t context_flag = FLAG_UNSET;
  std::uint8_t transport_type = TransportType::BROADCAST;
  std::uint8_t destination_type = DestinationType::SINGLE;
  std::uint8_t packet_type = DATA;
  // Set by unpack when bit 7 was set: the frame carries an interface access code, which the
  // receiving interface must check and remove first (or drop the packet).
  bool ifac_flag = false;
  std::uint8_t hops = 0;
  std::optional<Bytes> transport_id;  // present exactly for HEADER_2
  Bytes destination_hash;             // 16 bytes; the link id for link packets
  std::uint8_t context = NONE;
  Bytes data;
  Bytes raw;  // as received by unpack; pack() leaves it to the caller to store

  // Set by the transport that receives the packet, as the reference's attributes of these names.
  Bytes packet_hash;                        // get_hash(), computed once
  Interface* receiving_interface = nullptr;

  // Parses raw bytes; empty for anything malformed: shorter than its header, or hops >= 128.
  static std::optional<Packet> unpack(ByteView raw);

  // The wire bytes of the fields. Throws std::invalid_argument for inconsistent fields (field
  // values out of range, a destination hash or transport id that is not 16 bytes, a transport id
  // without HEADER_2 or the reverse) and std::length_error when the result exceeds mtu.
  Bytes pack(std::size_t mtu = MTU) const;

  // The flags byte; as the reference does, an LRPROOF is always typed LINK.
  std::uint8_t get_packed_flags() const;

  // (flags & 0x0F) || everything after the hops byte and transport id. Taken from raw when it is
  // set (as the reference does), else from the fields. Neither hops, the upper flag bits nor
  // the transport id are covered, so a packet keeps its hash through transport rewrites.
  Bytes get_hashable_part() const;
  Bytes get_hash() const;          // SHA-256 of the hashable part (32 bytes)
  Bytes getTruncatedHash() const;  // its first 16 bytes

  // Rewrites of raw packets for the transport layer, without reparsing. Each throws
  // std::invalid_argument when raw is shorter than its header, has the wrong header type, or
  // the transport id is not 16 bytes.
  //   HEADER_1 -> HEADER_2: flags become 0x40 | 0x10 | (flags & 0x0F), the id goes after hops.
  static Bytes insert_transport_id(ByteView raw, ByteView transport_id);
  //   HEADER_2 -> HEADER_2 with another next hop; flags and hops unchanged.
  static Bytes replace_transport_id(ByteView raw, ByteView transport_id);
  //   HEADER_2 -> HEADER_1: flags become flags & 0x0F and the id is dropped.
  static Bytes strip_transport_id(ByteView raw);
  // Overwrites the hop count of a raw packet in place.
  static void set_raw_hops(Bytes& raw, std::uint8_t hops);
};

}  // namespace RNS
