#pragma once

#include <cstdint>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/packet.h"

namespace RNS::transport {

// The PLAIN control destinations every stack listens on (rnstransport.path.request and
// rnstransport.tunnel.synthesize).
const Hash16& path_request_hash();
const Hash16& tunnel_synthesize_hash();

// The packet hash (Packet::get_hash) of packed bytes at least a header long.
Hash32 packet_hash(ByteView raw);

// Packs a packet this stack built and records its raw bytes and hash, ready for outbound.
// Throws std::length_error when it exceeds mtu.
Packet finalize(Packet packet, std::size_t mtu = Packet::MTU);

// DATA to a PLAIN destination, sent as is (path requests).
Packet plain_data_packet(const Hash16& destination, Bytes data);

// A received announce sent on under our transport id: HEADER_2, same payload and context flag.
Packet announce_in_transport(const Packet& announce, const Hash16& transport_id, std::uint8_t context,
                             std::uint8_t hops);

// Raw rewrites for forwarding, each also setting the hop count.
Bytes with_transport_id(ByteView raw, std::uint8_t hops, const Hash16& next_hop);  // HEADER_1 -> HEADER_2
Bytes with_next_hop(ByteView raw, std::uint8_t hops, const Hash16& next_hop);      // HEADER_2 -> HEADER_2
Bytes without_transport_id(ByteView raw, std::uint8_t hops);                       // HEADER_2 -> HEADER_1
Bytes with_hops(ByteView raw, std::uint8_t hops);

}  // namespace RNS::transport
