/*
 * Holds one loopback TCP connection through the gateway's TcpStream for HTTP tests. Bytes read
 * from the stream but not yet consumed stay in _pending: receive_interim fills and trims it, and
 * receive hands it to feed_message. Interim and final responses can therefore be read in turn off
 * one connection. receive parses on the calling thread while a helper thread feeds stream bytes
 * into the ResponseIO.
 */
#include "support/tcp_http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "gateway/forwarding.h"
#include "meshlark/errors.h"
#include "meshlark/http/message_stream.h"

namespace testing_support {

namespace {

std::unique_ptr<meshlark::gateway::TcpStream> connect_from(const std::string& source, std::uint16_t port) {
  // One context serves every connection made here. The socket is bound to the source address with
  // port 0, so the system picks the port.
  static asio::io_context context;  // never run: the stream's operations are direct calls
  asio::ip::tcp::socket socket(context, asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return std::make_unique<meshlark::gateway::TcpStream>(std::move(socket));
}

}  // namespace

TcpHttpConnection::TcpHttpConnection(std::uint16_t port, const std::string& source)
    : _stream(source.empty() ? meshlark::gateway::connect_tcp("127.0.0.1", port, std::chrono::seconds(5))
                             : connect_from(source, port)) {}

// Shutting the stream down lets the peer see the connection end when the test drops it.
TcpHttpConnection::~TcpHttpConnection() { _stream->shutdown(); }

void TcpHttpConnection::send(std::string_view bytes) {
  _stream->write_all(meshlark::as_bytes(bytes), std::chrono::seconds(10));
}

std::string TcpHttpConnection::Answer::header(std::string_view name) const {
  const auto* values = headers.find(name);
  return values && !values->empty() ? values->front() : "";
}

TcpHttpConnection::Answer TcpHttpConnection::receive(std::string_view request_method,
                                                     std::chrono::milliseconds limit) {
  meshlark::ResponseIO response(request_method);
  // The one limit serves as the parser's read timeouts, in seconds, and as the feeder's bound.
  const double seconds = std::chrono::duration<double>(limit).count();
  response.set_timeouts(seconds, seconds);
  std::atomic<bool> stop{false};
  // The feeder passes stream bytes, starting with those left in _pending, into the parser. It then
  // marks the input ended with feed_message's result.
  std::thread feeding([&] {
    meshlark::gateway::end_input(response,
                                 meshlark::gateway::feed_message(*_stream, response, _pending, limit, stop));
  });
  Answer answer;
  try {
    answer.status = response.status();
    answer.reason = response.reason();
    answer.headers = response.headers();
    // Reads 64 KiB at a time until an empty piece marks the end of the body.
    for (auto piece = response.read(65536); !piece.empty(); piece = response.read(65536)) {
      answer.body.append(meshlark::as_text(piece));
    }
  } catch (const std::exception& error) {
    // Any parse or read error stops reading, and the answer keeps what came before it. For
    // example, status stays 0 when the head never arrived.
    answer.failure = error.what();
  }
  // stop and close come before join, so the feeder is told to end before this thread waits. The
  // join must come before returning, because the feeder's lambda uses locals by reference.
  stop = true;
  response.close();
  feeding.join();
  return answer;
}

std::string TcpHttpConnection::receive_interim(std::chrono::milliseconds limit) {
  // The bytes up to the blank line are the interim response; what follows is the next one's.
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::array<std::uint8_t, 4096> buffer{};
  // Example: _pending holds "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ...". Then head takes the
  // first 25 bytes, blank line included, and the 200 response stays queued.
  auto end = std::search(_pending.begin(), _pending.end(), kEnd.begin(), kEnd.end());
  while (end == _pending.end()) {
    const std::size_t got = _stream->read_some(buffer, limit);
    // A zero-byte read is the end of the stream. The partial bytes stay in _pending.
    if (got == 0) return {};
    _pending.insert(_pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    end = std::search(_pending.begin(), _pending.end(), kEnd.begin(), kEnd.end());
  }
  const auto head_end = end + static_cast<std::ptrdiff_t>(kEnd.size());
  std::string head(_pending.begin(), head_end);
  _pending.erase(_pending.begin(), head_end);
  return head;
}

bool TcpHttpConnection::closed_by_peer(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::array<std::uint8_t, 4096> buffer{};
  const auto deadline = Clock::now() + limit;
  try {
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Bytes that arrive are discarded. Each read waits at most the time left, but never less
      // than 1 ms.
      if (_stream->read_some(buffer, std::max(left, std::chrono::milliseconds(1))) == 0) return true;
    }
  } catch (const meshlark::TimeoutError&) {
    // Returns true on an orderly close (a zero read) or a socket error. Returns false on a
    // timeout, or when bytes keep coming until the deadline.
    return false;
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

TcpHttpConnection::Answer exchange_over_tcp(std::uint16_t port, std::string_view request) {
  // The connection closes when it goes out of scope, after the answer is read.
  TcpHttpConnection connection(port);
  connection.send(request);
  return connection.receive();
}

}  // namespace testing_support
