#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/compat/buffer.h"
#include "meshlark/compat/errors.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/request.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

// The client of one server destination: finds it by its destination hash, opens a Reticulum
// link to it, sends requests and hands back each response as a stream that fills while the
// caller reads it.
//
// One request per link: the server answers one request per link, so a request on a link that
// already carried one replaces the link with a new one (the earlier response must have been
// read by then). Waits are bounded: connecting by `connect_timeout` (path, then link), the
// response's status line and headers by `request_timeout`, each body read by `read_timeout`;
// a wait that runs out throws a TransportError (ReadTimeoutError for the response). A response
// that is not valid HTTP, or that ends before it is whole, fails its accessors and reads with
// HttpParserError; interim (1xx) responses are skipped.
//
// Not thread-safe: one thread uses a client. Destroying it closes the link.
class HttpClient {
 public:
  // `destination_hash` as bytes or as hexadecimal text (either case; InvalidValueError
  // otherwise). `identity_path` absent or empty selects ~/.meshlark/identity. `stack`: the
  // Reticulum stack to use; nullptr selects the default instance. Nothing is opened or read.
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
  // opens a link, waiting for it to come up. PathNotFoundError "Timeout waiting for path to
  // server", IdentityNotRecalledError "Could not recall server identity", ConnectTimeoutError
  // "Connection timeout", or, at once, DestinationMismatchError naming the port when the
  // destination hash is not the server's destination for this port (all TransportErrors).
  void connect();
  // Tears the link down, if there is one.
  void close();
  [[nodiscard]] bool is_connected() const noexcept { return _link.has_value(); }

  // Sends a request and returns its response stream at once, before any of it arrived.
  // Connects first when no link is held; a "host" header (exactly that key) names the host,
  // else the destination hash in hex does. NotConnectedError "Not connected" when no link came up.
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

  // The local identity: held once loaded or created (at the identity path).
  reticulum::Identity _load_or_create_identity();
  // Writes the request over the held link and returns its response stream.
  std::shared_ptr<ResponseIO> _send_request(Request& request);

 private:
  Bytes _destination_hash;
  int _port;
  std::string _identity_path;
  double _connect_timeout;
  double _request_timeout;
  double _read_timeout;
  std::optional<reticulum::Identity> _identity;
  std::optional<reticulum::Link> _link;

  reticulum::Stack* _stack;
  bool _link_used = false;  // the held link has carried a request
};

}  // namespace meshlark
