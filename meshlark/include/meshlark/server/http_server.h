#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "meshlark/compat/io.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/reticulum/reticulum.h"
#include "meshlark/server/handler.h"
#include "meshlark/server/route_table.h"

namespace meshlark {

class ServerLifeline;

// HTTP/1.1 server using RNS for transport.
//
// Publishes the destination "HTTP" + port on start and reads one request per incoming link:
// the link's bytes feed a RequestIO on the stack's callback thread while a request thread of
// the link's own dispatches it to a handler and writes the response back over the link. The
// server writes "Connected: ", "Closed: " and one line per request on arrival and on answer to
// standard output.
//
// Handlers may be registered at any time (a reader-writer lock guards the table). Destroying
// the server stops it, ends the request streams and the links of requests still being served,
// and waits for their request threads: no thread uses the server or its handlers afterwards.
class HttpServer {
 public:
  // `stack`: the Reticulum stack to publish on; nullptr selects the default instance when the
  // server starts.
  explicit HttpServer(int port, std::optional<std::string> identity_path = std::nullopt,
                      double request_timeout = 60.0, double read_timeout = 30.0,
                      reticulum::Stack* stack = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Start the HTTP server: loads or creates the identity, publishes the destination, allows
  // links and announces it. Errors pass out unchanged.
  void start();
  // Stop the HTTP server: refuses new links. Open links and requests in progress go on.
  void stop();

  [[nodiscard]] int port() const noexcept { return _port; }
  // The destination hash in hexadecimal, std::nullopt before the first start.
  [[nodiscard]] std::optional<std::string> destination_hash() const;
  [[nodiscard]] bool is_running() const noexcept { return _running.load(); }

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
  // Find handler for request: the exact (method, path) route, else the first route whose
  // pattern fits, else the default handler. std::nullopt if no handler found, or the request
  // has no path.
  [[nodiscard]] std::optional<HandlerMatch> get_handler(RequestIO& request_io) const;

  // Handle incoming link. Called by the stack for each new link.
  void on_link_established(reticulum::Link link);
  // Handle incoming data on reader: moves what is readable into the link's request stream;
  // 0 (the peer's end of stream) closes the reader and ends the stream's input, which fails a
  // request cut short. Bytes that are not HTTP close both too, leaving the request thread to
  // answer 400 (414 or 431 for a request target or head beyond the limits).
  void on_reader_ready(std::size_t ready, reticulum::ChannelReader& reader, RequestIO& request_io);
  // Handle link close.
  void on_link_closed(reticulum::Link link);
  // Handle incoming HTTP request: runs on the link's request thread, answers on `writer`.
  void handle_request(reticulum::Link link, RequestIO& request_io, reticulum::ChannelWriter& writer);

  // The server's identity: loaded from, or created at, the identity path on every call.
  [[nodiscard]] reticulum::Identity _load_or_create_identity() const;

 private:
  void _start_request_thread(reticulum::Link link, std::shared_ptr<RequestIO> request_io,
                             std::shared_ptr<reticulum::ChannelWriter> writer);
  // Answers a request refused before dispatch (408: no request head in time; 400, 414, 431:
  // not HTTP or beyond the limits).
  void _refuse(const std::string& link_text, RequestIO& request_io, reticulum::ChannelWriter& writer,
               int status);
  // Runs the handler and answers with its response, or with the status its failure calls for.
  void _dispatch(reticulum::Link& link, const std::string& line, RequestIO& request_io,
                 reticulum::ChannelWriter& writer, const HandlerMatch& match, const PathParams& params);

  const int _port;
  const std::string _identity_path;
  const double _request_timeout;  // bounds the wait for a link's request head (then 408)
  // Bounds each body read of a handler; a link whose body stalls that long is torn down. Also
  // bounds how long a link about to be torn down is given to deliver the last answer.
  const double _read_timeout;
  std::optional<reticulum::Destination> _destination;
  RouteTable _handlers;
  HandlerType _default_handler;
  std::atomic<bool> _running{false};

  reticulum::Stack* const _stack;
  mutable std::shared_mutex _handlers_mutex;  // guards _handlers and _default_handler
  std::shared_ptr<ServerLifeline> _lifeline;
};

}  // namespace meshlark
