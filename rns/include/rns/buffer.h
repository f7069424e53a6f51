#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "rns/bytes.h"
#include "rns/channel.h"

namespace RNS {

class HandleAccess;
class StreamReaderState;
class StreamWriterState;
class StreamTapState;

// Reads one byte stream (a stream id) arriving over a channel. Thread-safe.
class RawChannelReader {
 public:
  // Called on the link's callback thread with the number of bytes readable now; 0 means the
  // stream ended (EOF seen, or the link closed) and nothing is left. Calls for one reader come
  // in order, and the 0 call after every data call.
  using ReadyCallback = std::function<void(std::size_t ready)>;

  ~RawChannelReader();

  // Up to size bytes, without blocking; empty when nothing is buffered.
  Bytes read(std::size_t size);
  std::size_t available() const;
  bool at_eof() const;
  // Stops reading: the stream's later data goes to another reader of the same id, if any.
  void close();

 private:
  friend class HandleAccess;
  explicit RawChannelReader(std::shared_ptr<StreamReaderState> state) : state_(std::move(state)) {}

  std::shared_ptr<StreamReaderState> state_;
};

// Writes one byte stream (the peer reader's stream id) over a channel. Thread-safe; calls from
// several threads are serialised.
//
// Bytes are cut into stream messages on the calling thread and queued; the stack sends them as
// the channel window opens. Every message is full: a write's tail too short to fill one is kept
// for the next write until flush() or close(), so write small pieces freely and flush when the
// peer must see them. close() sends the tail with the end of the stream in the same message.
class RawChannelWriter {
 public:
  // Ends the stream (tail and EOF, as close()) without blocking.
  ~RawChannelWriter();

  // Takes all of data, blocking the caller (never the stack) only while the writer's send queue
  // is full; on the stack's core thread (a StreamConsumer's code) it never blocks and the queue
  // may pass its bound. Returns data.size(); throws std::runtime_error once the link is closed,
  // and std::logic_error after close().
  std::size_t write(ByteView data);
  // Queues the carried tail: everything written so far goes to the peer.
  void flush();
  // Queues the carried tail and the end of the stream, the EOF riding in the last message not
  // yet sent. Later writes throw; closing again or on a closed link does nothing.
  void close();

 private:
  friend class HandleAccess;
  explicit RawChannelWriter(std::shared_ptr<StreamWriterState> state) : state_(std::move(state)) {}

  std::shared_ptr<StreamWriterState> state_;
};

// Takes a stream's bytes on the stack's core thread as they arrive, for protocol layers stacked
// on a channel that must not spend a thread per link (a parser feeding its own buffers). Calls
// for one stream come in order, never concurrently.
class StreamConsumer {
 public:
  virtual ~StreamConsumer() = default;

  // Core thread: must never block and never run the program's code (hand that to a thread of
  // its own). Returns how many of the offered bytes it took; taking fewer pauses this stream
  // until the tap's resume(). Meanwhile its bytes wait in the stack (a bounded reader buffer,
  // then the channel's ring, so the peer sees a full window) and no thread waits.
  virtual std::size_t on_stream_data(ByteView data) = 0;
  // Core thread, once: the stream ended after every byte was taken; eof_seen is false when the
  // link closed without the peer's end of stream. The tap lets the consumer go after this.
  virtual void on_stream_end(bool eof_seen) = 0;
};

// A consumer's hold on its stream, and a way to run work on the core thread beside it.
// Thread-safe.
class StreamTap {
 public:
  // Closes.
  ~StreamTap();
  StreamTap(const StreamTap&) = delete;
  StreamTap& operator=(const StreamTap&) = delete;

  // Offers again what the consumer refused (and what arrived since). Never blocks.
  void resume();
  // Stops: the consumer is let go, and the stream's later data is discarded as for a closed
  // reader. Once it returns no call reaches the consumer (called from inside one, no later
  // one); idempotent.
  void close();
  // Runs work on the core thread, after the deliveries already under way, unless the tap has
  // closed by then. Work must not block, as a consumer's calls.
  void post(std::function<void()> work);
  // The same after a delay (a time-out for the stream's protocol, say).
  void post_after(double seconds, std::function<void()> work);

 private:
  friend class HandleAccess;
  explicit StreamTap(std::shared_ptr<StreamTapState> state) : state_(std::move(state)) {}

  std::shared_ptr<StreamTapState> state_;
};

// as RNS/Buffer.py: factories for stream readers and writers over a channel.
class Buffer {
 public:
  static constexpr std::uint16_t STREAM_ID_MAX = 0x3FFF;

  static std::shared_ptr<RawChannelReader> create_reader(std::uint16_t stream_id, const Channel& channel,
                                                         RawChannelReader::ReadyCallback ready_callback = {});
  static std::shared_ptr<RawChannelWriter> create_writer(std::uint16_t stream_id, const Channel& channel);
  static std::pair<std::shared_ptr<RawChannelReader>, std::shared_ptr<RawChannelWriter>> create_bidirectional_buffer(
      std::uint16_t receive_stream_id, std::uint16_t send_stream_id, const Channel& channel,
      RawChannelReader::ReadyCallback ready_callback = {});
  // Feeds a stream to a core-thread consumer instead of a reader (the two take turns on one
  // stream id as two readers do). On a closed link the consumer ends at once.
  static std::shared_ptr<StreamTap> attach_consumer(std::uint16_t stream_id, const Channel& channel,
                                                    std::shared_ptr<StreamConsumer> consumer);
};

}  // namespace RNS
