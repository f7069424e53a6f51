#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/tcp_stream.h"
#include "meshlark/compat/header_map.h"

namespace testing_support {

// One TCP connection to an HTTP/1.1 server or proxy on loopback, as a browser holds it: raw
// request bytes go out, responses are read one after another (keep-alive, pipelining) and
// parsed by the library's own message stream. Every wait is bounded.
class TcpHttpConnection {
 public:
  explicit TcpHttpConnection(std::uint16_t port);
  ~TcpHttpConnection();
  TcpHttpConnection(const TcpHttpConnection&) = delete;
  TcpHttpConnection& operator=(const TcpHttpConnection&) = delete;

  void send(std::string_view bytes);

  struct Answer {
    int status = 0;  // 0: no response arrived
    std::string reason;
    meshlark::HeaderMap headers;
    std::string body;
    std::string header(std::string_view name) const;
  };
  // The next response, read to the end of its body (or, with `with_body` false, its head only,
  // as for the answer to HEAD, whose framing headers promise a body that never comes).
  Answer receive(bool with_body = true, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Whether the peer ends the connection within `limit` (bytes it still sends count against).
  bool closed_by_peer(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<meshlark::gateway::TcpStream> _stream;
  meshlark::Bytes _pending;  // received bytes of the responses still to be read
};

// Sends one request on a new connection and reads its answer.
TcpHttpConnection::Answer exchange_over_tcp(std::uint16_t port, std::string_view request);

}  // namespace testing_support
