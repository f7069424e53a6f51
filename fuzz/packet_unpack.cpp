// Parses arbitrary bytes as a packet. Whatever parses must hash, repack to the same bytes and
// survive the transport's raw rewrites with its hash unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RNS::ByteView raw(data, size);
  auto packet = RNS::Packet::unpack(raw);
  if (!packet) return 0;
  RNS::Bytes hash = packet->get_hash();
  if (hash.size() != 32) std::abort();
  if (!packet->ifac_flag && packet->context != RNS::Packet::LRPROOF &&
      !RNS::equal(packet->pack(SIZE_MAX), raw)) {
    std::abort();
  }
  const RNS::Bytes next_hop(16, 0xab);
  RNS::Bytes rewritten = packet->header_type == RNS::Packet::HEADER_1
                             ? RNS::Packet::insert_transport_id(raw, next_hop)
                             : RNS::Packet::strip_transport_id(raw);
  auto reparsed = RNS::Packet::unpack(rewritten);
  if (!reparsed || reparsed->get_hash() != hash) std::abort();
  return 0;
}
