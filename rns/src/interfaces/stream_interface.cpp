#include "interfaces/stream_interface.h"

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "rns/log.h"

namespace RNS {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Reads per readiness before the connection waits again behind the other handlers.
constexpr int kReadsPerWake = 4;

// Every interface of a stack reads on its one core thread, one read at a time, each deframed
// before the next: one buffer per thread serves them all.
std::vector<std::uint8_t>& read_buffer() {
  thread_local std::vector<std::uint8_t> buffer(kReadChunk);
  return buffer;
}

}  // namespace

StreamInterface::StreamInterface(std::string name, asio::io_context& context, Framing framing)
    : Interface(std::move(name)), context_(context), framing_(framing) {}

StreamInterface::~StreamInterface() { *alive_ = false; }

void StreamInterface::adopt(Socket socket) {
  socket_.emplace(std::move(socket));
  auto deliver = [this](ByteView frame) { process_incoming(frame); };
  hdlc_.reset();
  kiss_.reset();
  if (framing_ == Framing::KISS) {
    kiss_.emplace(max_frame_length(), deliver);
  } else {
    hdlc_.emplace(max_frame_length(), deliver);
  }
  frames_.drop_waiting();
  std::error_code ignored;
  socket_->non_blocking(true, ignored);  // reads are taken only as far as the socket holds
  online = true;
  start_read();
  connected();
}

void StreamInterface::accepted_from_listener(std::shared_ptr<void> slot) {
  close_on_oversized_frame_ = true;
  slot_ = std::move(slot);
}

void StreamInterface::close_socket() {
  online = false;
  if (socket_) {
    std::error_code ignored;
    socket_->shutdown(Socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
  }
  frames_.drop_waiting();
  slot_.reset();
}

void StreamInterface::on_detached() { close_socket(); }

void StreamInterface::fail(const std::error_code& error) {
  // Reads and writes both report a broken connection; only the first report counts.
  if (error == asio::error::operation_aborted || !socket_) return;
  log_lazy(LOG_VERBOSE, [&] { return "The connection of " + to_string() + " ended: " + error.message(); });
  close_socket();
  connection_lost();
}

void StreamInterface::start_read() {
  if (!socket_) return;
  socket_->async_wait(Socket::wait_read, [this, alive = alive_](const std::error_code& error) {
    if (!*alive || detached) return;
    if (error) {
      fail(error);
      return;
    }
    read_available();
  });
}

void StreamInterface::read_available() {
  if (!socket_) return;
  auto alive = alive_;
  auto& buffer = read_buffer();
  for (int read = 0; read < kReadsPerWake; ++read) {
    std::error_code error;
    const std::size_t length = socket_->read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      start_read();
      return;
    }
    if (error) {
      fail(error);
      return;
    }
    if (!deframe(ByteView(buffer.data(), length))) return;
    if (!*alive || detached || !socket_) return;
    if (length < buffer.size()) {
      start_read();  // drained: whatever comes next signals readiness anew
      return;
    }
  }
  // Bytes are left, and readiness is signalled only when more arrive: come back for them once
  // the other handlers had their turn.
  asio::post(context_, [this, alive] {
    if (*alive && !detached) read_available();
  });
}

bool StreamInterface::deframe(ByteView chunk) {
  const std::uint64_t oversized_before = oversized_frames();
  if (hdlc_) hdlc_->feed(chunk);
  if (kiss_) kiss_->feed(chunk);
  if (!close_on_oversized_frame_ || oversized_frames() == oversized_before) return true;
  log_lazy(LOG_WARNING, [&] {
    return "Closing " + to_string() + ": it sent a frame longer than the " + std::to_string(max_frame_length()) +
           " bytes its interface carries";
  });
  close_socket();
  connection_lost();
  return false;
}

std::uint64_t StreamInterface::oversized_frames() const {
  if (hdlc_) return hdlc_->oversized_frames();
  if (kiss_) return kiss_->oversized_frames();
  return 0;
}

void StreamInterface::process_outgoing(ByteView raw) {
  if (!online || !socket_) {
    ++dropped;
    return;
  }
  if (frames_.queued_bytes() + raw.size() > MAX_QUEUED_BYTES) {
    ++dropped;
    log_lazy(LOG_DEBUG, [&] { return "Write queue full on " + to_string() + ", dropped a packet"; });
    return;
  }
  const std::size_t framed = frames_.push(raw, framing_ == Framing::KISS ? KISS::frame_into : HDLC::frame_into);
  // Framed bytes, as the reference counts what it writes to a stream.
  count_sent(framed);
  if (!writing_) start_write();
}

void StreamInterface::start_write() {
  if (!socket_ || !frames_.has_waiting()) return;
  writing_ = true;
  const auto& chunks = frames_.start_write();
  write_buffers_.clear();
  for (const auto& chunk : chunks) write_buffers_.emplace_back(asio::buffer(chunk));
  asio::async_write(*socket_, write_buffers_, [this, alive = alive_](const std::error_code& error, std::size_t) {
    if (!*alive) return;
    writing_ = false;
    frames_.finish_write();
    if (detached) return;
    if (error) {
      fail(error);
      return;
    }
    start_write();
  });
}

}  // namespace RNS
