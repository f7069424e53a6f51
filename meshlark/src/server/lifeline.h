#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "meshlark/http/message_stream.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

class HttpServer;

// Lets the stack's callbacks and the request threads reach the server only while it exists.
// Each holds a visit for as long as it uses the server; the server's destructor refuses new
// visits, releases the requests still being served and waits until every visit has ended.
class ServerLifeline : public std::enable_shared_from_this<ServerLifeline> {
 public:
  explicit ServerLifeline(HttpServer& server) : _server(&server) {}

  class Visit {
   public:
    Visit() = default;
    Visit(Visit&& other) noexcept
        : _lifeline(std::move(other._lifeline)), _server(std::exchange(other._server, nullptr)) {}
    Visit& operator=(Visit&& other) noexcept;
    ~Visit() { _leave(); }

    explicit operator bool() const noexcept { return _server != nullptr; }
    HttpServer* operator->() const noexcept { return _server; }

   private:
    friend class ServerLifeline;
    Visit(std::shared_ptr<ServerLifeline> lifeline, HttpServer* server)
        : _lifeline(std::move(lifeline)), _server(server) {}
    void _leave() noexcept;

    std::shared_ptr<ServerLifeline> _lifeline;
    HttpServer* _server = nullptr;
  };

  // An empty visit once the server is going away.
  Visit enter();

  // A request being served: what must be released for its request thread to end.
  struct Request {
    reticulum::Link link;
    std::shared_ptr<RequestIO> request_io;
  };
  using Tracked = std::list<Request>::iterator;
  Tracked track(Request request);
  void untrack(Tracked tracked);

  // Refuses new visits, closes the request streams and tears down the links of the requests
  // still tracked, then waits until no visit is left.
  void retire();

 private:
  std::mutex _mutex;
  std::condition_variable _left;
  HttpServer* _server;
  std::size_t _visits = 0;
  std::list<Request> _requests;
};

}  // namespace meshlark
