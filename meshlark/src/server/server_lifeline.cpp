/*
 * Counts the server's visits under one mutex and keeps the open sessions keyed by address. `enter`
 * hands out a visit only while the server pointer is set, and each visit's end lowers the count
 * and wakes `retire`. `retire` clears the pointer, retires the sessions it took outside the lock,
 * then waits for the count to reach zero.
 */
#include "server/server_lifeline.h"

#include <vector>

#include "server/server_session.h"

namespace meshlark {

// Leaves the visit this one held before taking the other's, so the replaced visit's count is given
// back once.
ServerLifeline::Visit& ServerLifeline::Visit::operator=(Visit&& other) noexcept {
  if (this != &other) {
    _leave();
    _lifeline = std::move(other._lifeline);
    _server = std::exchange(other._server, nullptr);
  }
  return *this;
}

void ServerLifeline::Visit::_leave() noexcept {
  // A moved-from or empty visit holds no count, so leaving it changes nothing.
  if (_server == nullptr) return;
  _server = nullptr;
  {
    std::lock_guard lock(_lifeline->_mutex);
    --_lifeline->_visits;
  }
  // Notified after unlocking; `retire` rechecks `_visits` under the mutex, so a wake before it
  // waits is not lost.
  _lifeline->_left.notify_all();
  _lifeline.reset();
}

ServerLifeline::Visit ServerLifeline::enter() {
  std::lock_guard lock(_mutex);
  if (_server == nullptr) return {};
  ++_visits;
  return Visit(shared_from_this(), _server);
}

void ServerLifeline::track(std::shared_ptr<ServerSession> session) {
  std::lock_guard lock(_mutex);
  const ServerSession* key = session.get();
  _sessions.emplace(key, std::move(session));
}

void ServerLifeline::untrack(const ServerSession* session) {
  std::shared_ptr<ServerSession> released;  // let go outside the lock
  std::lock_guard lock(_mutex);
  if (const auto found = _sessions.find(session); found != _sessions.end()) {
    released = std::move(found->second);
    _sessions.erase(found);
  }
}

void ServerLifeline::retire() {
  std::vector<std::shared_ptr<ServerSession>> open;
  {
    std::lock_guard lock(_mutex);
    _server = nullptr;
    for (auto& [key, session] : _sessions) open.push_back(std::move(session));
    _sessions.clear();
  }
  // Outside the lock: retiring wakes handler threads, which leave their visits.
  for (auto& session : open) session->retire();
  std::unique_lock lock(_mutex);
  _left.wait(lock, [this] { return _visits == 0; });
}

}  // namespace meshlark
