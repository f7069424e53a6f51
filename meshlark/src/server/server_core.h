#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "meshlark/http/message_stream.h"
#include "meshlark/http/response.h"
#include "meshlark/reticulum/reticulum.h"
#include "meshlark/server/handler.h"
#include "meshlark/server/http_server.h"
#include "meshlark/server/route_table.h"
#include "server/destination_claim.h"
#include "server/handler_pool.h"

namespace meshlark {

class AccessLine;
class LinkSession;
class ServerLifeline;

// The status for a request the parser refused: the limit it passed, else 400.
int refusal_status(const RequestIO& request_io);

// What HttpServer is: its settings, routes and destination, the handler pool, and the answers it
// gives. Links reach it only through its lifeline, so nothing runs on it once it is gone.
//
// Threads: start, stop and registration on the program's; on_link_established on a callback
// thread of the stack; `serve`, `refuse` and `report_no_request` on the handler pool's threads
// (the link sessions submit them from the stack's core thread).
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

  // A new link: logs it and starts its session, which reads its requests.
  void on_link_established(reticulum::Link link);

  // Hands work of a session to the handler pool.
  HandlerPool::Admission submit(std::function<void()> task, HandlerPool::Kind kind) {
    return _pool.submit(std::move(task), kind);
  }

  // Handler threads. A request whose head is complete and well formed: dispatches it to its
  // handler (404 and 400 for paths that match nothing or do not convert, 500 for a handler that
  // fails, 400 or 408 for a body that fails or stalls) and writes the answer.
  void serve(LinkSession& session, RequestIO& request_io);
  // Answers a request refused before dispatch: 408 (no head in time; the link is torn down once
  // the answer was delivered), 400, 414 or 431 (not HTTP, or beyond the limits), 503 (every
  // handler thread busy and the queue full). `request_io` is the request as far as it came, if
  // any of it did. `may_block` false (the stack's core thread): a link to tear down goes at once.
  void refuse(LinkSession& session, RequestIO* request_io, int status, bool may_block = true);
  // The first request never began: the peer ended its stream. Reported, nothing answered.
  void report_no_request(LinkSession& session);

  [[nodiscard]] const std::shared_ptr<ServerLifeline>& lifeline() const noexcept { return _lifeline; }

 private:
  // What becomes of a link after an answer.
  enum class LinkFate {
    kept,    // the next request is read
    unread,  // nothing more is read; the peer ends the link, as peers that predate keep-alive do
    ended,   // the answer said `connection: close`: the link ends once it was delivered
  };
  // Writes a response on the session's link with the connection headers of the server's decision
  // to read another request on it, when the request asked for that; returns the decision.
  // `reusable`: whether this answer could leave the link fit for another request at all.
  LinkFate _send(LinkSession& session, RequestIO* request_io, Response& response, bool reusable);
  // Ends the link once what was written on it was delivered (at once when `may_block` is false).
  static void _end_link(LinkSession& session, bool may_block);
  // Runs the handler and answers with its response, or with the status its failure calls for.
  void _dispatch(LinkSession& session, const AccessLine& line, RequestIO& request_io, const HandlerMatch& match,
                 const PathParams& params);

  const int _port;
  const HttpServer::Options _options;
  const std::string _identity_path;
  std::optional<DestinationClaim> _claim;  // held while the destination is this server's
  std::optional<reticulum::Destination> _destination;
  RouteTable _handlers;
  HandlerType _default_handler;
  mutable std::shared_mutex _handlers_mutex;  // guards _handlers and _default_handler
  std::atomic<bool> _running{false};
  HandlerPool _pool;
  std::shared_ptr<ServerLifeline> _lifeline;
};

}  // namespace meshlark
