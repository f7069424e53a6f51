#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

// The payload of a Buffer message (channel MSGTYPE 0xFF00): a u16 BE header, bit 15 EOF,
// bit 14 compressed (bzip2), bits 13..0 the receiving side's stream id; then the data.
struct StreamDataMessage {
  static constexpr std::uint16_t MSGTYPE = 0xFF00;
  static constexpr std::uint16_t STREAM_ID_MAX = 0x3FFF;
  static constexpr std::size_t HEADER_SIZE = 2;
  // The envelope and stream headers together.
  static constexpr std::size_t OVERHEAD = 8;
  // The reference writer's fixed data size per message (a 500-byte link's MDU minus OVERHEAD).
  static constexpr std::size_t MAX_DATA_LEN = 423;
  // Most input bytes one message covers, so a compressed chunk inflates to at most this.
  static constexpr std::size_t MAX_CHUNK_LEN = 16384;

  std::uint16_t stream_id = 0;
  bool eof = false;
  bool compressed = false;
  ByteView data;  // as on the wire: still compressed when compressed is set

  // Throws std::invalid_argument for a stream id above STREAM_ID_MAX; returns it.
  static std::uint16_t checked_stream_id(std::uint16_t stream_id);
  // Replaces out's contents with the message; throws as checked_stream_id.
  static void pack_into(Bytes& out, std::uint16_t stream_id, bool eof, bool compressed, ByteView data);
  static Bytes pack(std::uint16_t stream_id, bool eof, bool compressed, ByteView data);
  // Sets the EOF bit of a packed message, so the end of the stream rides in its last data.
  static void mark_eof(Bytes& message);
  // nullopt when the payload is shorter than the header.
  static std::optional<StreamDataMessage> unpack(ByteView payload);

  // The data as the stream carries it: inflated into scratch when compressed (false when it is
  // not one bzip2 stream inflating to at most MAX_CHUNK_LEN bytes), else data itself.
  bool content(Bytes& scratch, ByteView& out) const;
};

}  // namespace RNS
