#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "channel/stream_writer.h"
#include "rns/bytes.h"

namespace RNS {

class ChannelState;

// The public writer's state: a send queue between the writing thread and the core.
//
// The writing thread cuts its bytes into stream messages (chunking and the compression decision
// cost CPU the core should not spend) and queues them, one post per batch; the core sends them
// as the channel window opens, so no packet costs the writer a round trip through the core.
// Messages are full: a write's tail shorter than one message's data is carried into the next
// write until the writer flushes or closes, and closing lets the end of the stream ride in the
// last message not yet sent. The queue is bounded in bytes: the writer blocks while it is full,
// the core never does.
class StreamWriterState : public std::enable_shared_from_this<StreamWriterState> {
 public:
  // Encoded bytes that may wait for the window before a writer blocks: with what is in flight,
  // enough to keep the widest window of a fast link full while the writer encodes more.
  static constexpr std::size_t QUEUE_BYTE_LIMIT = 512 * 1024;
  // Messages encoded before they are handed to the core in one batch.
  static constexpr std::size_t BATCH_BYTES = 64 * 1024;

  // Core thread; register() it with the channel before use.
  StreamWriterState(std::shared_ptr<ChannelState> channel, std::uint16_t stream_id);

  // Writing thread (calls are serialised). write throws std::runtime_error once the link closed
  // and std::logic_error after close().
  void write(ByteView data);
  void flush();
  // Sends the carried tail with the end of the stream; wait_for_room false never blocks (for a
  // writer's destructor). A closed link is no error here.
  void close(bool wait_for_room);

  // Core thread.
  void drain();                  // sends queued messages while the window has room
  bool idle() const;             // nothing waits in the queue
  bool finished() const;         // the end of the stream was sent, or the link is gone
  void fail();                   // the channel shut down: drop the queue, release the writer

  const std::shared_ptr<ChannelState> channel;
  const std::uint16_t stream_id;

 private:
  using Batch = std::deque<Bytes>;
  // Encodes from the carried tail and then data; leaves the last short piece in the tail unless
  // everything must go (flush, close).
  void encode(ByteView data, bool everything);
  void add(ByteView data, std::size_t& consumed);
  void enqueue(bool end, bool wait_for_room);

  // Writing thread, under write_mutex_.
  std::mutex write_mutex_;
  Bytes tail_;
  Batch batch_;
  std::size_t batch_bytes_ = 0;
  bool closed_ = false;
  std::size_t max_data_len_;

  // Shared between the writing thread and the core.
  mutable std::mutex queue_mutex_;
  std::condition_variable room_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  bool drain_posted_ = false;
  bool end_queued_ = false;
  bool failed_ = false;

  // Core thread.
  StreamWriter writer_;
};

}  // namespace RNS
