/*
 * Packs and parses the two-byte header that leads each Buffer message, with the stream id in the
 * low 14 bits and the EOF and compressed flags above it, and inflates compressed data on request.
 * unpack keeps a view into the caller's payload, and content may return a view into scratch, so
 * each result stays valid only while its buffer is unchanged.
 */
#include "channel/stream_data.h"

#include <stdexcept>
#include <string>

#include "channel/be16.h"
#include "channel/bz2.h"
#include "rns/error.h"

namespace RNS {

namespace {

constexpr std::uint16_t EOF_BIT = 0x8000;
constexpr std::uint16_t COMPRESSED_BIT = 0x4000;

}  // namespace

// Example: 16383 passes and is returned; 16384 throws, because it would reach into the compressed
// flag.
std::uint16_t StreamDataMessage::checked_stream_id(std::uint16_t stream_id) {
  if (stream_id > STREAM_ID_MAX) {
    throw InvalidArgumentError("stream id " + std::to_string(stream_id) + " is out of range 0-16383");
  }
  return stream_id;
}

void StreamDataMessage::pack_into(Bytes& out, std::uint16_t stream_id, bool eof, bool compressed, ByteView data) {
  checked_stream_id(stream_id);
  out.clear();
  out.reserve(HEADER_SIZE + data.size());
  // Example: stream 5 with eof set and no compression gives header 0x8005, written as the bytes
  // 0x80 0x05.
  append_be16(out, static_cast<std::uint16_t>(stream_id | (eof ? EOF_BIT : 0) | (compressed ? COMPRESSED_BIT : 0)));
  append(out, data);
}

Bytes StreamDataMessage::pack(std::uint16_t stream_id, bool eof, bool compressed, ByteView data) {
  Bytes out;
  pack_into(out, stream_id, eof, compressed, data);
  return out;
}

void StreamDataMessage::mark_eof(Bytes& message) {
  if (message.size() < HEADER_SIZE) throw InvalidArgumentError("not a packed stream message");
  // The header is big-endian, so the EOF bit is the top bit of the first byte.
  message[0] = static_cast<std::uint8_t>(message[0] | (EOF_BIT >> 8));
}

std::optional<StreamDataMessage> StreamDataMessage::unpack(ByteView payload) {
  if (payload.size() < HEADER_SIZE) return std::nullopt;
  const std::uint16_t header = read_be16(payload, 0);
  return StreamDataMessage{static_cast<std::uint16_t>(header & STREAM_ID_MAX), (header & EOF_BIT) != 0,
                           (header & COMPRESSED_BIT) != 0, payload.subspan(HEADER_SIZE)};
}

bool StreamDataMessage::content(Bytes& scratch, ByteView& out) const {
  if (!compressed) {
    out = data;
    return true;
  }
  if (!bz2_decompress(data, MAX_CHUNK_LEN, scratch)) return false;
  out = scratch;
  return true;
}

}  // namespace RNS
