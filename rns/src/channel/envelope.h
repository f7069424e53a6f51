#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

// One channel message on the wire, the plaintext of one CHANNEL packet:
// MSGTYPE (u16 BE) | sequence (u16 BE) | payload length (u16 BE) | payload.
struct Envelope {
  static constexpr std::size_t HEADER_SIZE = 6;
  static constexpr std::size_t MAX_PAYLOAD = 0xFFFF;  // what the length field can say

  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  ByteView payload;  // a view into the unpacked bytes

  // Replaces out's contents with the packed envelope (reusing its capacity).
  // Throws ChannelException(ME_TOO_BIG) for a payload above MAX_PAYLOAD.
  static void pack_into(Bytes& out, std::uint16_t msgtype, std::uint16_t sequence, ByteView payload);
  static Bytes pack(std::uint16_t msgtype, std::uint16_t sequence, ByteView payload);

  // nullopt when raw is shorter than the header or its length field disagrees with the payload.
  // The reference ignores the length field; every reference sender fills it exactly, so a
  // mismatch means a damaged or foreign envelope, which is refused rather than delivered cut
  // or padded.
  static std::optional<Envelope> unpack(ByteView raw);
};

}  // namespace RNS
