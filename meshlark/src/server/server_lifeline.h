#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace meshlark {

class ServerCore;
class ServerSession;

// Lets the stack's callbacks, the link sessions and the handler threads reach the server only
// while it exists. Each holds a visit for as long as it uses the server; the server's destructor
// refuses new visits, retires the links still open and waits until every visit has ended.
class ServerLifeline : public std::enable_shared_from_this<ServerLifeline> {
 public:
  explicit ServerLifeline(ServerCore& server) : _server(&server) {}

  class Visit {
   public:
    Visit() = default;
    Visit(Visit&& other) noexcept
        : _lifeline(std::move(other._lifeline)), _server(std::exchange(other._server, nullptr)) {}
    Visit& operator=(Visit&& other) noexcept;
    ~Visit() { _leave(); }

    explicit operator bool() const noexcept { return _server != nullptr; }
    ServerCore* operator->() const noexcept { return _server; }
    ServerCore& operator*() const noexcept { return *_server; }

   private:
    friend class ServerLifeline;
    Visit(std::shared_ptr<ServerLifeline> lifeline, ServerCore* server)
        : _lifeline(std::move(lifeline)), _server(server) {}
    void _leave() noexcept;

    std::shared_ptr<ServerLifeline> _lifeline;
    ServerCore* _server = nullptr;
  };

  // An empty visit once the server is going away.
  Visit enter();

  // The links open now: what the server must end when it goes.
  void track(std::shared_ptr<ServerSession> session);
  void untrack(const ServerSession* session);

  // Refuses new visits, retires the sessions still tracked (their request streams end and their
  // links go down), then waits until no visit is left.
  void retire();

 private:
  std::mutex _mutex;
  std::condition_variable _left;
  ServerCore* _server;
  std::size_t _visits = 0;
  std::unordered_map<const ServerSession*, std::shared_ptr<ServerSession>> _sessions;
};

}  // namespace meshlark
