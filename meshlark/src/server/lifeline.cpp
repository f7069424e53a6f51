/*
 * A counted visit from enter is handed out only while the server pointer is set. track and untrack
 * keep the requests in flight, and retire clears the pointer, closes and tears down those
 * requests, then blocks until every visit has left.
 */
#include "server/lifeline.h"

#include <exception>
#include <vector>

namespace meshlark {

// The visit held here is left first, so its count drops before the other's is taken over.
ServerLifeline::Visit& ServerLifeline::Visit::operator=(Visit&& other) noexcept {
  if (this != &other) {
    _leave();
    _lifeline = std::move(other._lifeline);
    _server = std::exchange(other._server, nullptr);
  }
  return *this;
}

// Clearing _server first makes any later leave of this object do nothing.
void ServerLifeline::Visit::_leave() noexcept {
  if (_server == nullptr) return;
  _server = nullptr;
  {
    std::lock_guard lock(_lifeline->_mutex);
    --_lifeline->_visits;
  }
  _lifeline->_left.notify_all();
  _lifeline.reset();
}

ServerLifeline::Visit ServerLifeline::enter() {
  std::lock_guard lock(_mutex);
  if (_server == nullptr) return {};
  ++_visits;
  return Visit(shared_from_this(), _server);
}

ServerLifeline::Tracked ServerLifeline::track(Request request) {
  std::lock_guard lock(_mutex);
  return _requests.insert(_requests.end(), std::move(request));
}

void ServerLifeline::untrack(Tracked tracked) {
  std::lock_guard lock(_mutex);
  _requests.erase(tracked);
}

void ServerLifeline::retire() {
  std::vector<Request> pending;
  {
    std::lock_guard lock(_mutex);
    _server = nullptr;
    pending.assign(_requests.begin(), _requests.end());
  }
  // Outside the lock: closing wakes request threads, which untrack themselves.
  for (auto& request : pending) {
    request.request_io->close();
    try {
      request.link.teardown();
    } catch (const std::exception&) {
      // The stack is already gone, and the link with it.
    }
  }
  // Visits entered before _server was cleared still count, so retire waits for each of them to
  // end.
  std::unique_lock lock(_mutex);
  _left.wait(lock, [this] { return _visits == 0; });
}

}  // namespace meshlark
