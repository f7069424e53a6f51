#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "meshlark/http/message_stream.h"
#include "meshlark/http/response.h"
#include "meshlark/server/handler.h"
#include "meshlark/server/http_server.h"
#include "meshlark/server/route_table.h"
#include "reticulum/stack_operations.h"
#include "server/destination_claim.h"
#include "server/handler_pool.h"

namespace meshlark {

class ServerLifeline;

// The status for a request the parser refused: the limit it passed, else 400.
int refusal_status(const RequestIO& request_io);
// The request's URL once its head is complete. Its one later change, the Host header, can only
// come in the head, so there is no need to wait for the body.
URL request_url(RequestIO& request_io);

// What HttpServer is: its settings, routes, response filters and destination, the handler pool,
// and the sessions' lifetime (each link is a ServerSession, which owns its requests and answers
// them). Sessions reach it only through its lifeline, so nothing runs on it once it is gone.
//
// Threads: start, stop and registration on the program's; on_link_established on a callback
// thread of the stack; `dispatch` and `filter_response` on the handler pool's threads.
class ServerCore {
 public:
  ServerCore(int port, HttpServer::Options options);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  void start();
  void stop();
  [[nodiscard]] int port() const noexcept { return _port; }
  [[nodiscard]] std::optional<std::string> destination_hash() const;
  [[nodiscard]] bool is_running() const noexcept { return _running.load(); }
  [[nodiscard]] const HttpServer::Options& options() const noexcept { return _options; }
  [[nodiscard]] reticulum::Identity load_or_create_identity() const;

  void add_handler(std::string_view path, HandlerType handler, std::string_view method);
  void set_default_handler(HandlerType handler);
  [[nodiscard]] std::optional<HandlerMatch> get_handler(RequestIO& request_io) const;
  void add_response_filter(ResponseFilter filter);

  // A new link: logs it and starts its session, which reads its requests.
  void on_link_established(reticulum::Link link);

  // Hands work of a session to the handler pool.
  HandlerPool::Admission submit(std::function<void()> task, HandlerPool::Kind kind) {
    return _pool.submit(std::move(task), kind);
  }

  // What the server made of a request: the answer to send (the handler's response, or the status
  // its path calls for), and what the handler threw instead, if it did.
  struct Dispatched {
    Response response{200};
    std::exception_ptr failure;
    bool handled = false;  // a handler ran
  };
  // Handler threads. Finds the request's handler (404 for a path that matches nothing, 400 for
  // one whose parameters do not convert), runs it and drives the sequence it returns to its end.
  // Writes nothing: the session sends the answer.
  Dispatched dispatch(RequestIO& request_io, const std::optional<std::string>& path);
  // Handler threads: passes an answer through the response filters, in the order added.
  void filter_response(RequestIO& request_io, Response& response) const;

  [[nodiscard]] const std::shared_ptr<ServerLifeline>& lifeline() const noexcept { return _lifeline; }

 private:
  const int _port;
  const HttpServer::Options _options;
  const std::string _identity_path;
  std::optional<DestinationClaim> _claim;  // held while the destination is this server's
  std::optional<reticulum::Destination> _destination;
  RouteTable _handlers;
  HandlerType _default_handler;
  std::vector<ResponseFilter> _filters;
  mutable std::shared_mutex _handlers_mutex;  // guards _handlers, _default_handler and _filters
  std::atomic<bool> _running{false};
  HandlerPool _pool;
  std::shared_ptr<ServerLifeline> _lifeline;
};

}  // namespace meshlark
