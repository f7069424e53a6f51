#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/tcp_stream.h"

namespace meshlark::gateway {

// Connections to one web server: opened on demand, and kept after a response that came whole
// from a server that keeps them open, so the next request saves a connection set-up. At most
// `capacity` are kept, for at most `idle_limit` each (servers close idle connections after a
// few seconds; one closed under a request costs a failed request). The one given back last is
// taken first. Safe from any thread.
class OriginConnections {
 public:
  static constexpr std::chrono::seconds idle_limit{2};

  OriginConnections(std::string host, std::uint16_t port, Milliseconds connect_timeout, std::size_t capacity)
      : _host(std::move(host)), _port(port), _connect_timeout(connect_timeout), _capacity(capacity) {}

  // A kept connection that the server has neither closed nor written to since; nullptr when
  // there is none.
  std::unique_ptr<TcpStream> take();
  // A new connection; throws std::system_error when the server cannot be reached.
  std::unique_ptr<TcpStream> open() const;
  // Keeps a connection that is ready for the next request (closes it when enough are kept).
  void give_back(std::unique_ptr<TcpStream> connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<TcpStream> connection;
    Clock::time_point since;
  };

  const std::string _host;
  const std::uint16_t _port;
  const Milliseconds _connect_timeout;
  const std::size_t _capacity;
  std::mutex _mutex;
  std::vector<Idle> _idle;  // oldest first
};

}  // namespace meshlark::gateway
