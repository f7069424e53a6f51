#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/tcp_stream.h"
#include "meshlark/http/header_map.h"

namespace testing_support {

// One TCP connection to an HTTP/1.1 server or proxy on loopback, as a browser holds it: raw
// request bytes go out, responses are read one after another (keep-alive, pipelining) and
// parsed by the library's own message stream. Every wait is bounded.
class TcpHttpConnection {
 public:
  // To 127.0.0.1:port, from `source` (another loopback address, for a second client) if given.
  explicit TcpHttpConnection(std::uint16_t port, const std::string& source = "");
  ~TcpHttpConnection();
  TcpHttpConnection(const TcpHttpConnection&) = delete;
  TcpHttpConnection& operator=(const TcpHttpConnection&) = delete;

  void send(std::string_view bytes);

  struct Answer {
    int status = 0;  // 0: no response head arrived
    std::string reason;
    meshlark::HeaderMap headers;
    std::string body;     // what arrived of it
    std::string failure;  // why the response is not whole (cut short, not HTTP); empty if it is
    std::string header(std::string_view name) const;
  };
  // The next final response, read to the end of its body, as the answer to a request with
  // this method (the answer to HEAD is its head alone).
  Answer receive(std::string_view request_method = "GET",
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The head of an interim (1xx) response, as it was sent; empty when none came.
  std::string receive_interim(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Whether the peer ends the connection within `limit` (bytes it still sends count against).
  bool closed_by_peer(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<meshlark::gateway::TcpStream> _stream;
  meshlark::Bytes _pending;  // received bytes of the responses still to be read
};

// Sends one request on a new connection and reads its answer.
TcpHttpConnection::Answer exchange_over_tcp(std::uint16_t port, std::string_view request);

}  // namespace testing_support
