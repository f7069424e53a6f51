#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meshlark/reticulum/reticulum.h"

namespace meshlark::gateway {

struct ForwardProxyOptions {
  // Where browsers connect: loopback by default, so only programs on this machine can use it.
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;  // 0: a free port, see ForwardProxy::port()
  // Identity the proxy's links are opened with (absent: ~/.meshlark/identity).
  std::optional<std::string> identity_path;
  // Browser connections held at once, and those of one address that carry no request (idle,
  // or their head still arriving: the client's share, counted first; at least 1). A newcomer
  // beyond either limit takes the place of the longest-waiting connection that carries no
  // request, of its own address when that is at its share, else of the address with the most
  // such; only when every connection is answering a request is it answered 503 and closed. So
  // a flood of slow connections costs at most the limits, new clients are still served, and a
  // client's requests in progress are never counted against it.
  std::size_t max_connections = 256;
  std::size_t max_waiting_per_client = 32;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // How long a request's head may take to arrive whole, from its first byte (else 408 and the
  // connection closes): a browser sends it at once, a head trickled a line at a time does not
  // hold the connection past this.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // How long a browser may go silent inside a request, or leave a response unread.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  // The Reticulum side, as HttpClient takes them (seconds).
  double connect_timeout = 30.0;
  double request_timeout = 60.0;
  double read_timeout = 30.0;
  reticulum::Stack* stack = nullptr;  // nullptr: the default instance
  // Where answers of Reticulum sites are kept for revisits, at most cache_size bytes of them
  // (absent, or a size of 0: nothing is kept).
  std::optional<std::string> cache_directory;
  std::uint64_t cache_size = 64ull * 1024 * 1024;
};

// An HTTP/1.1 proxy for browsers and curl that reaches only Reticulum sites.
//
// A request for http://<destination hash>.rns[:PORT]/path goes over Reticulum to the server's
// "HTTP" + PORT destination (port 80 by default) and its response streams back while it
// arrives. Any other host gets 403 with a page saying so, CONNECT gets 405: the proxy never
// opens a connection anywhere but over Reticulum. Reticulum failures become 502 (the site
// answered wrongly or not at all) or 504 (it could not be reached in time) with a readable
// page. Hop-by-hop headers are removed both ways; connections are kept alive between requests,
// except an HTTP/1.0 client's, which ends after its answer (a body of unknown length, which such
// a client cannot take chunked, runs to the connection's end).
//
// Each browser connection has a thread that reads it and, once a request's head is whole, a
// thread that answers it; both block on bounded waits, so a browser that reads slowly holds
// back its Reticulum link (and no more than the streams' fixed buffers pile up per
// connection), and requests on separate connections travel in parallel. The proxy writes one line per request to standard
// output.
class ForwardProxy {
 public:
  explicit ForwardProxy(ForwardProxyOptions options = {});
  // Stops the proxy.
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Binds the listening address and starts accepting connections. std::system_error when the
  // address cannot be bound.
  void start();
  // Stops accepting, ends every connection and waits for their threads (a request still
  // connecting over Reticulum ends within its connect time-out).
  void stop();

  // The port bound, once started.
  [[nodiscard]] std::uint16_t port() const;
  // "host:port" as bound, once started.
  [[nodiscard]] std::string listen_address() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace meshlark::gateway
