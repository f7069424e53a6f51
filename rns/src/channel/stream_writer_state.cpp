/*
 * Carries a blocking writer's bytes from its own thread to the core. write, flush and close encode
 * data into messages, holding back a tail shorter than one message, and move batches of them into
 * a queue shared with the core. A posted drain on the core sends from that queue until the window
 * is full. write_mutex_ keeps writing calls in turn; queue_mutex_ guards the queue, its byte count
 * and failed_, and room_ wakes writers blocked at QUEUE_BYTE_LIMIT.
 */
#include "channel/stream_writer_state.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "channel/channel_state.h"
#include "channel/stream_data.h"
#include "core/stack.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

// max_data_len_ is fixed from the channel's MDU here; an out-of-range id throws before the writer
// is built.
StreamWriterState::StreamWriterState(std::shared_ptr<ChannelState> channel_in, std::uint16_t stream_id_in)
    : channel(std::move(channel_in)),
      stream_id(StreamDataMessage::checked_stream_id(stream_id_in)),
      max_data_len_(StreamWriter::max_data_len(channel->channel_mdu())),
      writer_(channel->engine(), stream_id) {}

void StreamWriterState::write(ByteView data) {
  std::lock_guard lock(write_mutex_);
  if (closed_) throw StateError("Buffer write to stream " + std::to_string(stream_id) + " after close");
  {
    std::lock_guard queue_lock(queue_mutex_);
    if (failed_) throw RuntimeError("Buffer write failed: the link is closed");
  }
  encode(data, false);
  if (!batch_.empty()) enqueue(false, true);
}

void StreamWriterState::flush() {
  std::lock_guard lock(write_mutex_);
  if (closed_) return;
  encode({}, true);
  if (!batch_.empty()) enqueue(false, true);
}

void StreamWriterState::close(bool wait_for_room) {
  std::lock_guard lock(write_mutex_);
  if (closed_) return;
  closed_ = true;
  encode({}, true);
  enqueue(true, wait_for_room);
}

void StreamWriterState::encode(ByteView data, bool everything) {
  if (max_data_len_ == 0) throw RuntimeError("Buffer write failed: the link carries no stream data");
  const std::size_t full = max_data_len_;
  // The carried tail first, topped up from data to what one message may cover.
  const std::size_t top_up = std::max(full, StreamDataMessage::MAX_CHUNK_LEN);
  while (!tail_.empty() && (everything || tail_.size() + data.size() >= full)) {
    const std::size_t take = std::min(data.size(), top_up > tail_.size() ? top_up - tail_.size() : 0);
    append(tail_, data.first(take));
    data = data.subspan(take);
    std::size_t consumed = 0;
    add(tail_, consumed);
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  // Whole messages are cut straight from the caller's bytes; what is left short of one joins the
  // tail unless everything is asked for.
  while (!data.empty() && (everything || data.size() >= full)) {
    std::size_t consumed = 0;
    add(data, consumed);
    data = data.subspan(consumed);
  }
  append(tail_, data);
}

void StreamWriterState::add(ByteView data, std::size_t& consumed) {
  Bytes message;
  consumed = StreamWriter::encode(stream_id, data, max_data_len_, message);
  batch_bytes_ += message.size();
  batch_.push_back(std::move(message));
  // Handing over full batches mid-encode keeps a large write from holding its whole encoding in
  // memory, and lets it block for room.
  if (batch_bytes_ >= BATCH_BYTES) enqueue(false, true);
}

void StreamWriterState::enqueue(bool end, bool wait_for_room) {
  // The core drains the queue: waiting on it there would wait forever.
  if (channel->stack().loop.on_core_thread()) wait_for_room = false;
  std::unique_lock lock(queue_mutex_);
  // Checked before this batch is added, so the queue may pass the limit by up to one batch.
  while (wait_for_room && !failed_ && queued_bytes_ >= QUEUE_BYTE_LIMIT) {
    // Bounded, so that a stack shut down under a blocked writer is noticed.
    room_.wait_for(lock, std::chrono::seconds(1));
    if (!channel->stack().running()) failed_ = true;
  }
  if (failed_) {
    batch_.clear();
    batch_bytes_ = 0;
    // A close on a failed link ends quietly; a write or flush throws.
    if (end) return;
    throw RuntimeError("Buffer write failed: the link is closed");
  }
  if (end) {
    end_queued_ = true;
    // The EOF bit rides on the last unsent message when there is one; encode flushed the tail
    // beforehand, so that message holds the stream's last bytes.
    if (!batch_.empty()) {
      StreamDataMessage::mark_eof(batch_.back());
    } else if (!queue_.empty()) {
      StreamDataMessage::mark_eof(queue_.back());  // not taken by the core yet
    } else {
      batch_.push_back(StreamDataMessage::pack(stream_id, true, false, {}));
      batch_bytes_ += batch_.back().size();
    }
  }
  for (auto& message : batch_) queue_.push_back(std::move(message));
  batch_.clear();
  queued_bytes_ += batch_bytes_;
  batch_bytes_ = 0;
  // One drain is posted at a time; drain clears the flag first, so a batch queued while it sends
  // gets a fresh drain.
  const bool post = !drain_posted_;
  drain_posted_ = true;
  lock.unlock();
  if (post) channel->stack().loop.post([self = shared_from_this()] { self->drain(); });
}

void StreamWriterState::drain() {
  channel->stack().loop.assert_core_thread();
  std::unique_lock lock(queue_mutex_);
  drain_posted_ = false;
  while (!queue_.empty() && !failed_) {
    Bytes message = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message.size();
    // Sent without the lock, so the writing thread can queue the next batch meanwhile.
    lock.unlock();
    bool sent = false;
    std::optional<std::string> error;
    try {
      sent = writer_.send_encoded(message);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    lock.lock();
    if (error) {
      log("Stream " + std::to_string(stream_id) + " stopped sending: " + *error, LOG_ERROR);
      // Any send error ends the stream: the queue is dropped and later writes throw.
      failed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      break;
    }
    if (!sent) {
      // The window is full: the message waits at the front until a delivery opens it.
      queued_bytes_ += message.size();
      queue_.push_front(std::move(message));
      break;
    }
  }
  lock.unlock();
  // Wakes writers blocked for room, both after sending and after a failure, which they then see.
  room_.notify_all();
}

bool StreamWriterState::idle() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.empty();
}

bool StreamWriterState::finished() const {
  std::lock_guard lock(queue_mutex_);
  // A failure counts as finished, so no one waits for an end that will never be sent.
  return failed_ || (end_queued_ && queue_.empty());
}

void StreamWriterState::fail() {
  {
    std::lock_guard lock(queue_mutex_);
    failed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  room_.notify_all();
}

}  // namespace RNS
