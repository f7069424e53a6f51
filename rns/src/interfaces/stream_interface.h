#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include "interfaces/frame_queue.h"
#include "rns/interfaces/framing.h"
#include "rns/interfaces/interface.h"
#include "rns/packet.h"

namespace RNS {

// An interface over one connected byte stream (TCP or a local socket) carrying framed packets.
// One write is in flight at a time with a bounded queue behind it; reads are deframed as they
// come, through one read buffer per core thread, so a connection that sends nothing holds no
// buffer. Everything runs on the stack's core thread.
class StreamInterface : public Interface {
 public:
  enum class Framing { HDLC, KISS };

  // Frames waiting to be written beyond this many bytes are dropped: a peer that stops reading
  // must not make us hold unbounded memory.
  static constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;

  using Socket = asio::generic::stream_protocol::socket;

  StreamInterface(std::string name, asio::io_context& context, Framing framing);
  ~StreamInterface() override;

  void process_outgoing(ByteView raw) override;

  // For connections a listener accepted: a frame longer than the interface's maximum closes the
  // connection (no honest peer sends one), and `slot` is held until the connection ends.
  void accepted_from_listener(std::shared_ptr<void> slot);

 protected:
  // Takes a connected socket and starts reading from it.
  void adopt(Socket socket);
  // The connection ended (peer closed, error, or detach). Subclasses reconnect or go away.
  virtual void connection_lost() = 0;
  void close_socket();
  void on_detached() override;

  asio::io_context& context_;

 private:
  void fail(const std::error_code& error);
  void start_read();
  void read_available();
  // Feeds a chunk to the deframer; false when the connection was closed for a frame too long.
  bool deframe(ByteView chunk);
  std::uint64_t oversized_frames() const;
  void start_write();

  Framing framing_;
  std::optional<Socket> socket_;
  std::optional<HDLCDeframer> hdlc_;
  std::optional<KISSDeframer> kiss_;
  bool close_on_oversized_frame_ = false;
  std::shared_ptr<void> slot_;
  FrameQueue frames_;
  std::vector<asio::const_buffer> write_buffers_;  // the write under way, over the queue's chunks
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace RNS
