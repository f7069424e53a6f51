#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "rns/bytes.h"
#include "rns/channel.h"

namespace RNS {

class StreamReaderState;
class StreamWriterState;

// Reads one byte stream (a stream id) arriving over a channel. Thread-safe.
class RawChannelReader {
 public:
  // Called on the link's callback thread with the number of bytes readable now; 0 means the
  // stream ended (EOF seen, or the link closed) and nothing is left. Calls for one reader come
  // in order, and the 0 call after every data call.
  using ReadyCallback = std::function<void(std::size_t ready)>;

  explicit RawChannelReader(std::shared_ptr<StreamReaderState> state) : state_(std::move(state)) {}
  ~RawChannelReader();

  // Up to size bytes, without blocking; empty when nothing is buffered.
  Bytes read(std::size_t size);
  std::size_t available() const;
  bool at_eof() const;
  // Stops reading: the stream's later data goes to another reader of the same id, if any.
  void close();

 private:
  std::shared_ptr<StreamReaderState> state_;
};

// Writes one byte stream (the peer reader's stream id) over a channel. Thread-safe.
class RawChannelWriter {
 public:
  explicit RawChannelWriter(std::shared_ptr<StreamWriterState> state) : state_(std::move(state)) {}
  ~RawChannelWriter();

  // Sends all of data, blocking the caller (never the stack) while the channel window is full.
  // Returns data.size(); throws std::runtime_error when the link closes first.
  std::size_t write(ByteView data);
  void flush() {}
  // Sends EOF once; later writes throw.
  void close();

 private:
  std::shared_ptr<StreamWriterState> state_;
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
};

}  // namespace RNS
