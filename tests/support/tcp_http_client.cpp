#include "support/tcp_http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "gateway/forwarding.h"
#include "meshlark/compat/errors.h"
#include "meshlark/http/message_stream.h"

namespace testing_support {

using meshlark::gateway::FeedEnd;

TcpHttpConnection::TcpHttpConnection(std::uint16_t port)
    : _stream(meshlark::gateway::connect_tcp("127.0.0.1", port, std::chrono::seconds(5))) {}

TcpHttpConnection::~TcpHttpConnection() { _stream->shutdown(); }

void TcpHttpConnection::send(std::string_view bytes) {
  _stream->write_all(meshlark::as_bytes(bytes), std::chrono::seconds(10));
}

std::string TcpHttpConnection::Answer::header(std::string_view name) const {
  const auto* values = headers.find(name);
  return values && !values->empty() ? values->front() : "";
}

TcpHttpConnection::Answer TcpHttpConnection::receive(bool with_body, std::chrono::milliseconds limit) {
  meshlark::ResponseIO response;
  response.set_timeouts(std::chrono::duration<double>(limit).count(),
                        std::chrono::duration<double>(limit).count());
  Answer answer;
  if (!with_body) {
    // Only the bytes up to the blank line belong to this response.
    std::array<std::uint8_t, 4096> buffer{};
    constexpr std::string_view kEnd = "\r\n\r\n";
    auto end = std::search(_pending.begin(), _pending.end(), kEnd.begin(), kEnd.end());
    while (end == _pending.end()) {
      const std::size_t got = _stream->read_some(buffer, limit);
      if (got == 0) return answer;
      _pending.insert(_pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      end = std::search(_pending.begin(), _pending.end(), kEnd.begin(), kEnd.end());
    }
    const auto head_end = end + static_cast<std::ptrdiff_t>(kEnd.size());
    const auto head_size = static_cast<std::size_t>(head_end - _pending.begin());
    response.write(meshlark::ReadableBuffer(_pending.data(), head_size));
    _pending.erase(_pending.begin(), head_end);
    response.close();
  }
  std::atomic<bool> stop{false};
  std::thread feeding;
  if (with_body) {
    feeding = std::thread([&] {
      if (meshlark::gateway::feed_message(*_stream, response, _pending, limit, stop) != FeedEnd::complete) {
        response.close();
      }
    });
  }
  try {
    answer.status = response.status();
    answer.reason = response.reason();
    answer.headers = response.headers();
    if (with_body) {
      for (auto piece = response.read(65536); !piece.empty(); piece = response.read(65536)) {
        answer.body.append(meshlark::as_text(piece));
      }
    }
  } catch (const std::exception&) {
    answer.status = 0;
  }
  stop = true;
  response.close();
  if (feeding.joinable()) feeding.join();
  return answer;
}

bool TcpHttpConnection::closed_by_peer(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::array<std::uint8_t, 4096> buffer{};
  const auto deadline = Clock::now() + limit;
  try {
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (_stream->read_some(buffer, std::max(left, std::chrono::milliseconds(1))) == 0) return true;
    }
  } catch (const meshlark::TimeoutError&) {
    return false;
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

TcpHttpConnection::Answer exchange_over_tcp(std::uint16_t port, std::string_view request) {
  TcpHttpConnection connection(port);
  connection.send(request);
  return connection.receive();
}

}  // namespace testing_support
