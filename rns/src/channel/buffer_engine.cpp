/*
 * Receives stream data for one channel. streams_ maps each stream id to a reader that is either
 * open or only holding data that arrived early. deliver routes each unpacked message to that
 * reader. It refuses when the reader is full or no further stream may be held. channel_.resume()
 * is called whenever a reader opens or closes, so that refused messages get another pass.
 */
#include "channel/buffer_engine.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "channel/stream_data.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

BufferEngine::BufferEngine(ChannelEngine& channel, Limits limits) : channel_(channel), limits_(limits) {
  // The true flag lets the engine claim a type in the system range, which ChannelEngine otherwise
  // rejects.
  channel_.register_message_type(StreamDataMessage::MSGTYPE, *this, true);
}

BufferEngine::~BufferEngine() { channel_.unregister_message_type(StreamDataMessage::MSGTYPE); }

StreamReader& BufferEngine::open_reader(std::uint16_t stream_id, std::size_t byte_limit,
                                        StreamReader::ReadyCallback ready) {
  Stream& stream = streams_[StreamDataMessage::checked_stream_id(stream_id)];
  if (stream.open) throw StateError("a reader for stream " + std::to_string(stream_id) + " is already open");
  if (stream.reader) {
    // A held reader stops counting toward max_pending_streams once opened, and its pending limit
    // is replaced by the caller's byte limit.
    --pending_streams_;
    stream.reader->byte_limit_ = byte_limit;
  } else {
    stream.reader = std::make_unique<StreamReader>(stream_id, byte_limit);
  }
  stream.open = true;
  // Clears the discard mark left by an earlier close_reader, so data for a reopened id is
  // delivered again.
  closed_.reset(stream_id);
  StreamReader& reader = *stream.reader;
  reader.ready_ = std::move(ready);
  reader.room_ = [this] { channel_.resume(); };
  // Called at once when held data or an end is already waiting, since no new message may arrive to
  // trigger it.
  if (reader.ready_ && (reader.available() > 0 || reader.eof())) reader.ready_(reader.available());
  // A held stream slot is free now, and the larger limit may take a refused message.
  channel_.resume();
  return reader;
}

void BufferEngine::close_reader(std::uint16_t stream_id) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end() || !found->second.open) return;
  // Erasing drops the reader and its unread bytes; an open entry no longer counts toward
  // pending_streams_, so that count is unchanged.
  streams_.erase(found);
  closed_.set(stream_id);
  channel_.resume();  // a message waiting for this reader is discarded now
}

StreamReader* BufferEngine::reader(std::uint16_t stream_id) {
  const auto found = streams_.find(stream_id);
  return found != streams_.end() && found->second.open ? found->second.reader.get() : nullptr;
}

bool BufferEngine::accepts(ByteView payload) {
  const auto message = StreamDataMessage::unpack(payload);
  ByteView content;
  // Only checks that the payload unpacks and its content decodes into inflated_; nothing is
  // appended to any reader.
  return message && message->content(inflated_, content);
}

Delivery BufferEngine::deliver(ByteView payload) {
  const auto message = StreamDataMessage::unpack(payload);
  if (!message) return Delivery::Rejected;
  // Taken rather than refused, so the channel moves past data for a closed reader and discards it.
  if (closed_.test(message->stream_id)) return Delivery::Taken;
  StreamReader* reader = receiving_reader(message->stream_id);
  if (reader == nullptr) return Delivery::Refused;
  // After lift_limits a full reader still takes the data, beyond its byte limit.
  if (reader->is_full() && !limits_lifted_) {
    reader->refuse();
    return Delivery::Refused;
  }
  ByteView content;
  if (!message->content(inflated_, content)) return Delivery::Rejected;
  reader->append(content, message->eof);
  return Delivery::Taken;
}

// The open reader of the id, or one that holds its data until it opens; nullptr when no more
// streams may be held.
StreamReader* BufferEngine::receiving_reader(std::uint16_t stream_id) {
  const auto found = streams_.find(stream_id);
  if (found != streams_.end()) return found->second.reader.get();
  // With the default limits, a fifth id without a reader is refused while four are held, and the
  // channel tries it again on a later resume.
  if (pending_streams_ >= limits_.max_pending_streams && !limits_lifted_) {
    log_lazy(LOG_DEBUG, [&] { return "Holding back data for stream " + std::to_string(stream_id) + " until a reader opens"; });
    return nullptr;
  }
  ++pending_streams_;
  auto& stream = streams_[stream_id];
  stream.reader = std::make_unique<StreamReader>(stream_id, limits_.pending_bytes_per_stream);
  return stream.reader.get();
}

}  // namespace RNS
