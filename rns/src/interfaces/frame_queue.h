#pragma once

#include <cstddef>
#include <vector>

#include "rns/bytes.h"

namespace RNS {

// The frames one connection has yet to write, framed straight into chunks of a few hundred KiB
// lent by the thread's spare chunks (the core thread: interfaces live there). A connection holds
// chunks only while it has bytes to write; a chunk written is handed back with its room, so the
// data path neither allocates nor zero-fills per frame and never copies queued frames to grow.
// Frames written so far leave as one gathered write while the next ones gather behind it.
class FrameQueue {
 public:
  // Appends the frame of a packet to a byte buffer (HDLC::frame_into, KISS::frame_into).
  using Framer = void (*)(Bytes& out, ByteView packet);

  // Chunks are this large unless one frame needs more (its worst case: every byte escaped).
  static constexpr std::size_t CHUNK_BYTES = 256 * 1024;
  // At most this many spare chunks are kept per thread, and none larger than this.
  static constexpr std::size_t SPARE_CHUNKS = 32;
  static constexpr std::size_t LARGEST_SPARE_CHUNK = 1024 * 1024;

  FrameQueue() = default;
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Frames the packet behind the frames already waiting; returns the frame's length.
  std::size_t push(ByteView packet, Framer framer);
  // Bytes waiting or being written.
  std::size_t queued_bytes() const { return queued_bytes_; }
  bool has_waiting() const { return !waiting_.empty(); }

  // The waiting chunks become the write under way; the buffers stay valid until
  // finish_write(). Only one write at a time.
  const std::vector<Bytes>& start_write();
  // The write under way ended (done or failed): its chunks go back to the spares.
  void finish_write();
  // Forgets the waiting frames (the connection closed). A write under way keeps its chunks
  // until finish_write().
  void drop_waiting();

 private:
  std::vector<Bytes> waiting_;
  std::vector<Bytes> writing_;
  std::size_t queued_bytes_ = 0;
};

}  // namespace RNS
