/*
 * Implements the blocking stream with direct recv, send and poll calls on a non-blocking socket;
 * asio only creates, resolves and connects it. Each read or write tries the call first and, when
 * it would block or was interrupted, waits in poll until the descriptor is ready or the deadline
 * passes, then tries again. `connect_tcp` tries each resolved address in turn with a non-blocking
 * connect against one shared deadline. `TcpWriter` collects small writes and sends them through
 * `write_all`.
 */
#include "gateway/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <asio/connect.hpp>

#include "meshlark/errors.h"

namespace meshlark::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int descriptor, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is computed again on each pass, so a poll interrupted by a signal never
    // stretches the wait past the deadline.
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    // The cast truncates, so less than one whole millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd entry{descriptor, events, 0};
    // poll takes an int of milliseconds; the cap keeps a very long timeout from overflowing it.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<Milliseconds::rep>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    // A poll that timed out (0) or was interrupted goes round again, and the next pass returns
    // false once the deadline has passed.
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// EINTR is grouped with would-block so that an interrupted call is simply retried after the wait.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The one process-wide context sockets are made with; nothing runs it, since every operation
// here is a direct call on the descriptor.
asio::io_context& socket_context() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static asio::io_context context;
  return context;
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : _socket(std::move(socket)) {
  // Without this, recv and send could block with no bound; here they return EAGAIN and the waits
  // come from poll with a deadline.
  _socket.non_blocking(true);
  // Responses leave in whole writes; Nagle's delay would only hold back their last segment.
  _socket.set_option(asio::ip::tcp::no_delay(true));
}

std::size_t TcpStream::read_some(WriteableBuffer buffer, Milliseconds timeout) {
  // One deadline for the whole call: repeated wake-ups that bring no data share the single
  // `timeout`.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t got = ::recv(_socket.native_handle(), buffer.data(), buffer.size(), 0);
    // A return of 0 is the peer's end of stream or a local shutdown, and the caller sees it as the
    // end.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (!would_block(errno)) {
      // A connection the peer reset ends like one it closed: there is nothing more to read.
      if (errno == ECONNRESET || errno == ENOTCONN) return 0;
      throw std::system_error(errno, std::generic_category(), "recv");
    }
    if (!wait_ready(_socket.native_handle(), POLLIN, deadline)) {
      throw TimeoutError("No data from " + peer() + " within the time-out");
    }
  }
}

void TcpStream::write_all(ReadableBuffer data, Milliseconds timeout) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, which is thrown below,
    // instead of raising SIGPIPE.
    const ssize_t sent = ::send(_socket.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && !would_block(errno)) throw std::system_error(errno, std::generic_category(), "send");
    // The deadline restarts at each stall, so `timeout` bounds each pause rather than the whole
    // write: with a 1000 ms timeout, a peer that takes a chunk every 900 ms never times out.
    if (!wait_ready(_socket.native_handle(), POLLOUT, Clock::now() + timeout)) {
      throw TimeoutError(peer() + " read nothing within the time-out");
    }
  }
}

void TcpStream::shutdown() noexcept { ::shutdown(_socket.native_handle(), SHUT_RDWR); }

void TcpStream::shutdown_send() noexcept { ::shutdown(_socket.native_handle(), SHUT_WR); }

void TcpStream::drain(Milliseconds limit, std::size_t bytes) noexcept {
  const auto deadline = Clock::now() + limit;
  std::array<std::uint8_t, 4096> sink{};
  try {
    while (bytes > 0) {
      const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      const std::size_t got = read_some(sink, left);
      if (got == 0) return;
      // The min keeps the count from wrapping: with 100 bytes left and 4096 read, it ends at 0.
      bytes -= std::min(bytes, got);
    }
  } catch (const std::exception&) {
    // A time-out or a failed socket: nothing more to wait for.
  }
}

std::string TcpStream::peer() const {
  std::error_code error;
  const auto endpoint = _socket.remote_endpoint(error);
  // remote_endpoint fails once the socket is no longer connected, so messages fall back to a
  // generic name.
  if (error) return "the peer";
  // IPv6 addresses are bracketed so the port separator stays unambiguous, as in [::1]:8080.
  return (endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                     : endpoint.address().to_string()) +
         ":" + std::to_string(endpoint.port());
}

std::unique_ptr<TcpStream> connect_tcp(const std::string& host, std::uint16_t port, Milliseconds timeout) {
  // All addresses share this deadline, so one that uses up the time leaves the later ones to fail
  // at once in `wait_ready`.
  const auto deadline = Clock::now() + timeout;
  const std::string address = host + ":" + std::to_string(port);
  asio::ip::tcp::resolver resolver(socket_context());
  std::error_code error;
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) throw std::system_error(error, "Cannot resolve " + address);
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(socket_context());
    socket.open(entry.endpoint().protocol(), error);
    if (error) continue;
    socket.non_blocking(true);
    socket.connect(entry.endpoint(), error);
    if (error == asio::error::in_progress || error == asio::error::would_block) {
      if (!wait_ready(socket.native_handle(), POLLOUT, deadline)) {
        error = asio::error::timed_out;
        continue;
      }
      // SO_ERROR holds the outcome of the pending connect; 0 means it succeeded.
      int failure = 0;
      socklen_t size = sizeof failure;
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
      error = std::error_code(failure, std::generic_category());
    }
    if (!error) return std::make_unique<TcpStream>(std::move(socket));
  }
  // `error` holds the last address's failure; when resolution gave no addresses it is still clear,
  // and host_not_found is reported.
  throw std::system_error(error ? error : asio::error::host_not_found, "Cannot connect to " + address);
}

// Always reports the whole input as written, since it is only buffered here; a send failure
// surfaces on the flush.
std::size_t TcpWriter::write(ReadableBuffer data) {
  _gathered.insert(_gathered.end(), data.begin(), data.end());
  // Once 16384 bytes are waiting, all of them go out, including this write.
  if (_gathered.size() >= gather_size) flush();
  return data.size();
}

void TcpWriter::flush() {
  if (_gathered.empty()) return;
  _stream.write_all(_gathered, _timeout);
  // Cleared only after `write_all` returns; when it throws, the bytes stay gathered.
  _gathered.clear();
}

}  // namespace meshlark::gateway
