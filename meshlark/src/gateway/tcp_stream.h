#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"

namespace meshlark::gateway {

using Milliseconds = std::chrono::milliseconds;

// A connected TCP socket driven from blocking threads, as the message streams are: one thread
// reads, one writes, and any thread may shut it down, which wakes both. Every wait is bounded.
// The socket is non-blocking underneath and the waits are poll() calls, so a time limit never
// leaves an operation half done.
class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Up to buffer.size() bytes; 0 once the peer has ended its side or the stream was shut down.
  // TimeoutError when nothing arrived within `timeout`; std::system_error on a socket failure.
  std::size_t read_some(WriteableBuffer buffer, Milliseconds timeout);
  // Writes all of `data`. TimeoutError when the peer took nothing for `timeout`;
  // std::system_error when the connection failed or was shut down.
  void write_all(ReadableBuffer data, Milliseconds timeout);

  // Ends both directions at once, from any thread.
  void shutdown() noexcept;
  // Sends the end of the stream after what was written; reading goes on.
  void shutdown_send() noexcept;
  // Reads and drops what the peer still sends, until its end, `limit` or `bytes`: closing a
  // socket with unread input makes the kernel reset the connection, which can destroy a
  // response the peer has not read yet.
  void drain(Milliseconds limit, std::size_t bytes) noexcept;

  [[nodiscard]] std::string peer() const;

 private:
  asio::ip::tcp::socket _socket;
};

// Connects to host:port (the name resolved first) within `timeout`. std::system_error naming
// the address when no address answers in time.
std::unique_ptr<TcpStream> connect_tcp(const std::string& host, std::uint16_t port, Milliseconds timeout);

// A Writer onto a TcpStream that gathers small writes (the header lines of a message) and sends
// them together on flush() or once `gather_size` bytes are waiting. Each send is bounded by the
// write time-out. One thread writes.
class TcpWriter final : public Writer {
 public:
  static constexpr std::size_t gather_size = 16384;

  TcpWriter(TcpStream& stream, Milliseconds timeout) : _stream(stream), _timeout(timeout) {}
  std::size_t write(ReadableBuffer data) override;
  void flush() override;

 private:
  TcpStream& _stream;
  const Milliseconds _timeout;
  Bytes _gathered;
};

}  // namespace meshlark::gateway
