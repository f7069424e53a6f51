/*
 * Sends one stream's bytes over a ChannelEngine as Buffer messages, each covering a prefix of the
 * caller's data, with bzip2 tried where it can save air time or whole messages. write and close
 * check readiness, pack into the reused message_ and pass it to send, which turns a full window
 * into a false or zero result so the caller can retry. send_encoded does the same for a message
 * built earlier by the static encode.
 */
#include "channel/stream_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "channel/bz2.h"
#include "channel/channel_exception.h"
#include "channel/compressibility.h"
#include "channel/stream_data.h"
#include "rns/error.h"

namespace RNS {

StreamWriter::StreamWriter(ChannelEngine& channel, std::uint16_t stream_id)
    : channel_(channel), stream_id_(StreamDataMessage::checked_stream_id(stream_id)) {}

std::size_t StreamWriter::max_data_len(std::size_t channel_mdu) {
  return channel_mdu > StreamDataMessage::HEADER_SIZE ? channel_mdu - StreamDataMessage::HEADER_SIZE : 0;
}

std::size_t StreamWriter::write(ByteView data) {
  if (closed_) throw StateError("write to stream " + std::to_string(stream_id_) + " after close");
  const std::size_t limit = max_data_len(channel_.mdu());
  // Readiness is checked before encode, so no compression work is spent on a message the window
  // cannot take.
  if (data.empty() || limit == 0 || !channel_.is_ready_to_send()) return 0;
  const std::size_t consumed = encode(stream_id_, data, limit, message_);
  return send(message_) ? consumed : 0;
}

bool StreamWriter::send_encoded(ByteView message) {
  if (closed_) throw StateError("write to stream " + std::to_string(stream_id_) + " after close");
  if (!channel_.is_ready_to_send()) return false;
  return send(message);
}

bool StreamWriter::close() {
  if (closed_) return true;
  if (!channel_.is_ready_to_send()) return false;
  StreamDataMessage::pack_into(message_, stream_id_, true, false, {});
  // closed_ is set only once the EOF message was accepted, so a close refused by a full window can
  // be called again.
  closed_ = send(message_);
  return closed_;
}

// A full window is no error for a stream: the caller retries (as RawChannelWriter.write).
bool StreamWriter::send(ByteView message) {
  try {
    channel_.send(StreamDataMessage::MSGTYPE, message);
    return true;
  } catch (const ChannelException& error) {
    if (error.type() != CEType::ME_LINK_NOT_READY) throw;
    return false;
  }
}

bool StreamWriter::worth_compressing(std::size_t size, std::size_t max_data_len) {
  if (size <= COMPRESSION_MIN_SIZE) return false;
  if (max_data_len < SLOW_LINK_DATA_LEN) return true;
  // Examples: 32 bytes never compress; 100 bytes on a 400-byte link do; on a 2000-byte link 3000
  // bytes do and 1500 do not.
  return size > max_data_len && max_data_len < StreamDataMessage::MAX_CHUNK_LEN;
}

std::size_t StreamWriter::encode(std::uint16_t stream_id, ByteView data, std::size_t max_data_len, Bytes& message) {
  const ByteView as_is = data.first(std::min(data.size(), max_data_len));
  const ByteView segment = data.first(std::min(data.size(), StreamDataMessage::MAX_CHUNK_LEN));
  if (worth_compressing(segment.size(), max_data_len) && !Compressibility::looks_incompressible(as_is)) {
    for (std::size_t part = 1; part <= COMPRESSION_TRIES; ++part) {
      // Example: a 9000-byte segment is tried whole, then as 4500 and then 3000 bytes; the first
      // whose bzip2 output fits under both max_data_len and its own size is sent.
      const ByteView attempt = segment.first(segment.size() / part);
      if (auto compressed = bz2_compress(attempt, std::min(max_data_len, attempt.size()))) {
        StreamDataMessage::pack_into(message, stream_id, false, true, *compressed);
        return attempt.size();
      }
    }
  }
  StreamDataMessage::pack_into(message, stream_id, false, false, as_is);
  return as_is.size();
}

}  // namespace RNS
