/*
 * Builds and parses channel envelopes: three big-endian 16-bit fields (message type, sequence,
 * payload length), then the payload. pack_into reuses the caller's buffer, pack returns a new one,
 * and unpack accepts only an exact length match.
 */
#include "channel/envelope.h"

#include <string>

#include "channel/be16.h"
#include "channel/channel_exception.h"

namespace RNS {

void Envelope::pack_into(Bytes& out, std::uint16_t msgtype, std::uint16_t sequence, ByteView payload) {
  // An oversized payload is refused before out is cleared, so the buffer keeps its old contents.
  if (payload.size() > MAX_PAYLOAD) {
    throw ChannelException(CEType::ME_TOO_BIG, "Channel message payload of " + std::to_string(payload.size()) +
                                                   " bytes exceeds the envelope limit of " +
                                                   std::to_string(MAX_PAYLOAD));
  }
  out.clear();
  out.reserve(HEADER_SIZE + payload.size());
  append_be16(out, msgtype);
  append_be16(out, sequence);
  append_be16(out, static_cast<std::uint16_t>(payload.size()));
  append(out, payload);
}

Bytes Envelope::pack(std::uint16_t msgtype, std::uint16_t sequence, ByteView payload) {
  Bytes out;
  pack_into(out, msgtype, sequence, payload);
  return out;
}

std::optional<Envelope> Envelope::unpack(ByteView raw) {
  if (raw.size() < HEADER_SIZE) return std::nullopt;
  ByteView payload = raw.subspan(HEADER_SIZE);
  // A short or trailing-byte payload fails the length check; the returned payload views raw, which
  // must outlive it.
  if (read_be16(raw, 4) != payload.size()) return std::nullopt;
  return Envelope{read_be16(raw, 0), read_be16(raw, 2), payload};
}

}  // namespace RNS
