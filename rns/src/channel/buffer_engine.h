#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "channel/channel_engine.h"
#include "channel/message_sink.h"
#include "channel/stream_reader.h"

namespace RNS {

// The receiving side of Buffer streams on one channel (as RNS/Buffer.py, the readers' message
// handling): takes every MSGTYPE 0xFF00 message and hands its data to the reader of its stream
// id, in order. Lives on the stack's core thread beside its ChannelEngine, which it must not
// outlive.
//
// * Data for a stream id without a reader yet is held (readers are opened on another thread
//   just after the link comes up) and handed over when the reader opens; at most
//   max_pending_streams such streams of pending_bytes_per_stream each. Beyond that, delivery
//   pauses until a reader opens.
// * A reader at its byte limit refuses: the channel keeps the rest in its ring and resumes
//   when the reader is read.
// * After close_reader, data for that id is taken and discarded, as a reference reader that
//   was closed.
// * A compressed message must be one bzip2 stream inflating to at most 16384 bytes; anything
//   else is rejected before the channel keeps it, so it is never proven: the sender retries and
//   finally closes the link, instead of the stream stalling or losing bytes unnoticed.
class BufferEngine : public MessageSink {
 public:
  struct Limits {
    std::size_t pending_bytes_per_stream = 64 * 1024;
    std::size_t max_pending_streams = 4;
  };

  // Registers itself as the channel's consumer of MSGTYPE 0xFF00.
  BufferEngine(ChannelEngine& channel, Limits limits);
  explicit BufferEngine(ChannelEngine& channel) : BufferEngine(channel, Limits{}) {}
  ~BufferEngine() override;
  BufferEngine(const BufferEngine&) = delete;
  BufferEngine& operator=(const BufferEngine&) = delete;

  // Opens the reader of a stream id with its byte limit, taking over what arrived for the id
  // before; ready (if given) runs at once when such data or the end is waiting. The reader
  // stays valid until close_reader or the engine's end. Throws std::invalid_argument for an id
  // above 0x3FFF and std::logic_error when that id's reader is already open.
  StreamReader& open_reader(std::uint16_t stream_id, std::size_t byte_limit,
                            StreamReader::ReadyCallback ready = {});
  // Destroys the reader; later data for the id is discarded.
  void close_reader(std::uint16_t stream_id);
  // The open reader of an id, or nullptr.
  StreamReader* reader(std::uint16_t stream_id);
  std::size_t pending_streams() const { return pending_streams_; }

  // The link is closing: from now on every message is taken, whatever the readers hold, so the
  // channel can hand over all it kept (and proved) before it shuts down. Bounded by the ring.
  void lift_limits() { limits_lifted_ = true; }

  bool accepts(ByteView payload) override;
  Delivery deliver(ByteView payload) override;

 private:
  struct Stream {
    std::unique_ptr<StreamReader> reader;
    bool open = false;
  };

  StreamReader* receiving_reader(std::uint16_t stream_id);

  ChannelEngine& channel_;
  Limits limits_;
  std::unordered_map<std::uint16_t, Stream> streams_;  // open readers and held data
  std::size_t pending_streams_ = 0;
  std::bitset<0x4000> closed_;
  Bytes inflated_;  // scratch for decompression
  bool limits_lifted_ = false;
};

}  // namespace RNS
