#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/http/message_stream.h"
#include "meshlark/io/reader_writer.h"
#include "meshlark/reticulum/reticulum.h"
#include "meshlark/server/handler.h"
#include "meshlark/server/route_table.h"
#include "meshlark/server/server_log.h"

namespace meshlark {

class ServerCore;

// HTTP/1.1 server using RNS for transport.
//
// Publishes the destination "HTTP" + port on start and reads requests on each incoming link. A
// link's bytes are parsed on the stack's own thread as they arrive, so a link costs no thread
// until a request head is complete; handlers then run on a bounded pool of threads and may
// block reading the body. One request per link unless the client asks to keep the link
// (`connection: keep-alive`): then, within the server's limits, the answer says so and the next
// request is read on the same link, one at a time, in order. The server logs "Connected: ",
// "Closed: " and one line per request on arrival and on answer (with the status, bytes and
// seconds), in that order for each link, to its options' `log` (standard output by default).
//
// Handlers may be registered at any time (a reader-writer lock guards the table). Destroying
// the server stops it, ends the request streams and the links of requests still being served,
// and waits for their handlers: no thread uses the server or its handlers afterwards.
class HttpServer {
 public:
  struct Options {
    // Absent or empty: ~/.meshlark/identity.
    std::optional<std::string> identity_path;
    // Bounds the wait for a request head, from the link's start (or a later request's first
    // byte); then 408 and the link is torn down once the answer was delivered.
    std::chrono::duration<double> request_timeout{60.0};
    // Bounds each body read of a handler; a body that stalls that long is answered 408 and the
    // link torn down. Also bounds how long a link about to be torn down is given to deliver
    // the last answer.
    std::chrono::duration<double> read_timeout{30.0};
    // Threads that run handlers at most; they start as requests come and retire when idle.
    // Handlers often wait on their peers rather than compute (a body arriving over a slow mesh,
    // or a slow reader holding back a large response, which holds its thread until it is sent),
    // hence many per core: a hundred stalled downloads must not keep a new request waiting.
    std::size_t handler_threads = default_handler_threads();
    // Requests that wait for a handler thread while all are busy; one more is answered 503.
    std::size_t queued_requests = 256;
    // How long a kept link may stay without a next request before the server closes it.
    // Generous: a client on a slow mesh sends its next request several round trips after the
    // answer, and an idle link costs the server a few KiB and no thread.
    std::chrono::duration<double> keep_alive_timeout{60.0};
    // Requests one link may carry; the last answer says `connection: close`.
    std::size_t max_requests_per_link = 1000;
    // The Reticulum stack to publish on; nullptr selects the default instance at start().
    reticulum::Stack* stack = nullptr;
    // Where the access lines and failure reports go (see server_log.h); empty: standard output
    // and standard error, as standard_server_log writes them.
    ServerLog log;

    // Sixteen per core, at least 32.
    static std::size_t default_handler_threads();
  };

  HttpServer(int port, Options options);
  // The same with timeouts in seconds.
  explicit HttpServer(int port, std::optional<std::string> identity_path = std::nullopt,
                      double request_timeout = 60.0, double read_timeout = 30.0,
                      reticulum::Stack* stack = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Start the HTTP server: loads or creates the identity, publishes the destination, allows
  // links and announces it. Errors pass out unchanged.
  void start();
  // Stop the HTTP server: refuses new links. Open links and requests in progress go on; kept
  // links are not kept past their current request.
  void stop();

  [[nodiscard]] int port() const noexcept;
  // The destination hash in hexadecimal, std::nullopt before the first start.
  [[nodiscard]] std::optional<std::string> destination_hash() const;
  [[nodiscard]] bool is_running() const noexcept;
  [[nodiscard]] const Options& options() const noexcept;

  // A registration function: applied to a handler, registers it under (method, path) and gives
  // the handler back.
  class RouteRegistration {
   public:
    template <typename Handler>
    Handler operator()(Handler handler) const {
      _server.add_handler(_path, HandlerType(handler), _method);
      return handler;
    }

   private:
    friend class HttpServer;
    RouteRegistration(HttpServer& server, std::string path, std::string method)
        : _server(server), _path(std::move(path)), _method(std::move(method)) {}
    HttpServer& _server;
    std::string _path;
    std::string _method;
  };
  [[nodiscard]] RouteRegistration route(std::string path, std::string method = "GET");

  // Add a handler for a path and method. The method is upper-cased; a bad placeholder in the
  // path fails here (InvalidValueError) and registers nothing.
  void add_handler(std::string_view path, HandlerType handler, std::string_view method = "GET");
  // Set a default handler for all requests.
  void set_default_handler(HandlerType handler);
  // Adds a filter every answer passes, after those added before (see ResponseFilter).
  void add_response_filter(ResponseFilter filter);
  // Find handler for request: the exact (method, path) route, else the first route whose
  // pattern fits, else the default handler. std::nullopt if no handler found, or the request
  // has no path.
  [[nodiscard]] std::optional<HandlerMatch> get_handler(RequestIO& request_io) const;

  // The server's identity: loaded from, or created at, the identity path on every call.
  [[nodiscard]] reticulum::Identity _load_or_create_identity() const;

 private:
  std::unique_ptr<ServerCore> _core;
};

}  // namespace meshlark
