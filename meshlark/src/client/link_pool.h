#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/client_link.h"

namespace meshlark {

// The links an HttpClient holds to its server: those open now, and among them the idle ones a
// request may take, at most `capacity` of them (a link opened by connect() waits here for its
// first request too). An idle link the server keeps for a limited time leaves the pool before
// that time is up. Thread-safe; no lock is held while a link is torn down.
class LinkPool : public std::enable_shared_from_this<LinkPool> {
 public:
  explicit LinkPool(std::size_t capacity) : _capacity(std::max<std::size_t>(capacity, 1)) {}

  // An idle link for a request: the one that came back last (its server most recently said it
  // would read another). nullptr when none is idle.
  std::shared_ptr<ClientLink> take();
  // A link just opened: open from now on, and idle when `idle` (connect() keeps it for the next
  // request), else busy with the caller's request.
  void add(const std::shared_ptr<ClientLink>& link, bool idle);
  // A link whose exchange ended: idle again if reusable and there is room, else torn down.
  void give_back(const std::shared_ptr<ClientLink>& link, bool reusable,
                 std::optional<std::chrono::duration<double>> idle_limit, bool on_core);
  // Drops the links that closed (the server's doing, or the network's).
  void forget_closed();
  // Tears every link down, idle or busy; later links are torn down as they come back.
  void close_all();
  [[nodiscard]] bool holds_links();

 private:
  struct Idle {
    std::shared_ptr<ClientLink> link;
    std::optional<std::chrono::steady_clock::time_point> expires;
    unsigned generation;
  };
  // Core thread: the idle link's time is up.
  void _expire(const ClientLink* link, unsigned generation);

  const std::size_t _capacity;
  std::mutex _mutex;
  std::vector<Idle> _idle;
  std::unordered_map<const ClientLink*, std::weak_ptr<ClientLink>> _open;
  unsigned _generation = 0;
};

}  // namespace meshlark
