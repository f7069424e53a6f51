/*
 * Builds and rewrites the packets the transport layer sends on its own. A new packet goes through
 * finalize, which packs it and stores its raw bytes and hash. A forwarded packet is instead edited
 * in raw form by the with_/without_ helpers, which change the header and then set the hop count.
 */
#include "transport/packet_builders.h"

#include "rns/crypto/hashes.h"
#include "rns/destination_names.h"

namespace RNS::transport {

const Hash16& path_request_hash() {
  // The hash is computed once, on the first call, and the same reference is returned after that.
  static const Hash16 hash = to_hash16(destination_hash(std::nullopt, "rnstransport", {"path", "request"}));
  return hash;
}

const Hash16& tunnel_synthesize_hash() {
  static const Hash16 hash = to_hash16(destination_hash(std::nullopt, "rnstransport", {"tunnel", "synthesize"}));
  return hash;
}

Hash32 packet_hash(ByteView raw) {
  // The low flag bits and everything after the hops byte and any transport id, as
  // Packet::get_hashable_part.
  const std::uint8_t masked = raw[0] & 0x0F;
  const std::size_t skipped = (raw[0] & 0x40) != 0 ? 2 + Packet::ADDRESS_LENGTH : 2;
  Hash32 hash;
  Cryptography::sha256_into({ByteView(&masked, 1), raw.subspan(skipped)}, hash.data());
  return hash;
}

Packet finalize(Packet packet, std::size_t mtu) {
  // The hash is taken from the packed form, so it has to follow pack.
  packet.raw = packet.pack(mtu);
  packet.packet_hash = packet.get_hash();
  return packet;
}

Packet plain_data_packet(const Hash16& destination, Bytes data) {
  Packet packet;
  packet.packet_type = Packet::DATA;
  packet.destination_type = DestinationType::PLAIN;
  packet.destination_hash = to_bytes(destination);
  packet.data = std::move(data);
  return finalize(std::move(packet));
}

Packet announce_in_transport(const Packet& announce, const Hash16& transport_id, std::uint8_t context,
                             std::uint8_t hops) {
  Packet copy;
  copy.packet_type = Packet::ANNOUNCE;
  copy.destination_type = DestinationType::SINGLE;
  copy.header_type = Packet::HEADER_2;
  copy.transport_type = TransportType::TRANSPORT;
  copy.transport_id = to_bytes(transport_id);
  copy.context_flag = announce.context_flag;
  copy.destination_hash = announce.destination_hash;
  copy.context = context;
  copy.data = announce.data;
  // Hops comes from the caller instead of the received announce, because the caller decides the
  // count this packet is sent on with.
  copy.hops = hops;
  return finalize(std::move(copy));
}

Bytes with_transport_id(ByteView raw, std::uint8_t hops, const Hash16& next_hop) {
  Bytes out = Packet::insert_transport_id(raw, next_hop);
  Packet::set_raw_hops(out, hops);
  return out;
}

Bytes with_next_hop(ByteView raw, std::uint8_t hops, const Hash16& next_hop) {
  Bytes out = Packet::replace_transport_id(raw, next_hop);
  Packet::set_raw_hops(out, hops);
  return out;
}

Bytes without_transport_id(ByteView raw, std::uint8_t hops) {
  Bytes out = Packet::strip_transport_id(raw);
  Packet::set_raw_hops(out, hops);
  return out;
}

Bytes with_hops(ByteView raw, std::uint8_t hops) {
  Bytes out(raw.begin(), raw.end());
  Packet::set_raw_hops(out, hops);
  return out;
}

}  // namespace RNS::transport
