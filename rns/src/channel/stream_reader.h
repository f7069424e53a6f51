#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "rns/bytes.h"

namespace RNS {

class BufferEngine;

// The receiving end of one stream (as RNS/Buffer.py, RawChannelReader): a bounded byte buffer
// filled in order by its BufferEngine. Non-blocking; lives on the stack's core thread.
class StreamReader {
 public:
  // Told the bytes now readable after each message that brought data or the end of the stream;
  // 0 means the stream ended with nothing left to read. Runs inside channel delivery: it must
  // not close its own reader (post the work instead).
  using ReadyCallback = std::function<void(std::size_t available)>;

  StreamReader(std::uint16_t stream_id, std::size_t byte_limit);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  std::uint16_t stream_id() const { return stream_id_; }
  std::size_t byte_limit() const { return byte_limit_; }
  std::size_t available() const { return buffer_.size() - head_; }
  // The end-of-stream message arrived (bytes may remain to be read).
  bool eof() const { return eof_; }
  // The stream ended and everything was read.
  bool at_end() const { return eof_ && available() == 0; }

  // Takes up to max bytes: nullopt when nothing is buffered and the stream goes on, an empty
  // result once the stream ended and everything was read (as RawChannelReader._read).
  std::optional<Bytes> read(std::size_t max);
  // The same into out; the count taken, 0 at the end of the stream, nullopt when nothing yet.
  std::optional<std::size_t> read_into(std::span<std::uint8_t> out);
  // The buffered bytes in place, for a consumer that takes them without a copy; valid until the
  // next call that changes the reader.
  ByteView peek() const { return ByteView(buffer_).subspan(head_); }
  // Drops the first count buffered bytes (at most available()), as read() would.
  void consume(std::size_t count);

 private:
  friend class BufferEngine;

  // At or over the limit: the next message is refused and waits in the channel. A message is
  // taken whole while below it, so the buffer holds at most limit + one message.
  bool is_full() const { return available() >= byte_limit_; }
  void append(ByteView data, bool eof);
  void refuse() { refused_ = true; }
  // Tells the engine once a refused delivery would now fit.
  void report_room();

  std::uint16_t stream_id_;
  std::size_t byte_limit_;
  Bytes buffer_;
  std::size_t head_ = 0;  // bytes before it were read
  bool eof_ = false;
  bool refused_ = false;
  ReadyCallback ready_;
  std::function<void()> room_;
};

}  // namespace RNS
