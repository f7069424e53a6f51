#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/errors.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/request.h"
#include "meshlark/io/bytes.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

class ClientCore;

// The client of one server destination: finds it by its destination hash, opens Reticulum links
// to it, sends requests and hands back each response as a stream that fills while the caller
// reads it.
//
// Links are kept and reused (a pool of at most `pool_size` idle links): a request asks the
// server to keep its link (`connection: keep-alive`), and the link carries another request only
// if the server's answer said it will read one, within the idle time the server gave; a server
// that answers one request per link is simply not asked again. A request that finds no idle link
// opens a new one. An idempotent request with a body that can be sent again (none, or bytes)
// whose reused link fails before any byte of the answer is sent once more on a new link; such a
// request returns once its answer has begun.
//
// Waits are bounded: connecting by `connect_timeout` (path, then link), the response's status
// line and headers by `request_timeout`, each body read by `read_timeout`; a wait that runs out
// throws a TransportError (ReadTimeoutError for the response). A response that is not valid HTTP, or that ends before it is whole,
// fails its accessors and reads with HttpParserError; interim (1xx) responses are skipped.
//
// Thread-safe: several threads may send requests at once, each on a link of its own. Destroying
// the client closes its links.
class HttpClient {
 public:
  struct Options {
    // Absent or empty: ~/.meshlark/identity.
    std::optional<std::string> identity_path;
    std::chrono::duration<double> connect_timeout{30.0};
    std::chrono::duration<double> request_timeout{60.0};
    std::chrono::duration<double> read_timeout{30.0};
    // Idle links kept for reuse. A link costs two round trips to set up, so a handful of
    // threads fetching a page's resources should find one waiting; requests beyond open more
    // links, which close after their exchange. 0: one request per link, the end of the request
    // stream sent after each request, as peers that predate keep-alive do.
    std::size_t pool_size = 4;
    // The Reticulum stack to use; nullptr selects the default instance.
    reticulum::Stack* stack = nullptr;
  };

  // `destination_hash` as bytes or as hexadecimal text (either case; InvalidValueError
  // otherwise). Nothing is opened or read.
  HttpClient(Bytes destination_hash, int port, Options options);
  HttpClient(std::string_view destination_hash, int port, Options options);
  // The same with timeouts in seconds.
  HttpClient(Bytes destination_hash, int port, std::optional<std::string> identity_path = {},
             double connect_timeout = 30.0, double request_timeout = 60.0,
             double read_timeout = 30.0, reticulum::Stack* stack = nullptr);
  HttpClient(std::string_view destination_hash, int port,
             std::optional<std::string> identity_path = {}, double connect_timeout = 30.0,
             double request_timeout = 60.0, double read_timeout = 30.0,
             reticulum::Stack* stack = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Finds a path to the server (asking only when none is known), recalls its identity and
  // opens a link, waiting for it to come up; the next request takes it. PathNotFoundError
  // "Timeout waiting for path to server", IdentityNotRecalledError "Could not recall server
  // identity", ConnectTimeoutError "Connection timeout", or, at once, DestinationMismatchError
  // naming the port when the destination hash is not the server's destination for this port (all
  // TransportErrors).
  void connect();
  // Tears down every link the client holds, idle or carrying a response.
  void close();
  // Whether the client holds an open link.
  [[nodiscard]] bool is_connected() const;

  // Sends a request and returns its response stream, before the response arrived (see above for
  // the one exception). Takes an idle link, else connects; a "host" header (exactly that key)
  // names the host, else the destination hash in hex does. A `connection` header of the caller's
  // decides about keeping the link (`close`: not kept, and the request stream ends after it).
  // The errors of connect() when no link came up; LinkClosedError when the link closed before the
  // request was sent and no answer came.
  std::shared_ptr<ResponseIO> request(std::string_view path, std::string_view method = "GET",
                                      const std::optional<HeaderPairs>& headers = std::nullopt,
                                      Body body = {});
  std::shared_ptr<ResponseIO> get(std::string_view path,
                                  const std::optional<HeaderPairs>& headers = std::nullopt);
  // DELETE (`delete` is a C++ keyword).
  std::shared_ptr<ResponseIO> delete_(std::string_view path,
                                      const std::optional<HeaderPairs>& headers = std::nullopt);
  std::shared_ptr<ResponseIO> post(std::string_view path, Body body = {},
                                   const std::optional<HeaderPairs>& headers = std::nullopt);
  std::shared_ptr<ResponseIO> put(std::string_view path, Body body = {},
                                  const std::optional<HeaderPairs>& headers = std::nullopt);

  [[nodiscard]] const Options& options() const noexcept;
  // The local identity: held once loaded or created (at the identity path).
  reticulum::Identity _load_or_create_identity();

 private:
  std::unique_ptr<ClientCore> _core;
};

}  // namespace meshlark
