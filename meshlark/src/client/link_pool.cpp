/*
 * Keeps two views of the client's links under one mutex: _open maps each link the pool counts as
 * open to a weak_ptr, and _idle is a stack of links free for a request, each with an optional
 * expiry and a generation number. A link enters through add, leaves _idle through take, and comes
 * back through give_back, which either keeps it idle and arms its idle timer or tears it down.
 * When a timer fires, _expire removes the entry only if its generation still matches, so a timer
 * from an earlier idle spell cannot drop a later one. Teardowns happen after the mutex is
 * released.
 */
#include "client/link_pool.h"

#include <algorithm>

namespace meshlark {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::shared_ptr<ClientLink> LinkPool::take() {
  std::vector<std::shared_ptr<ClientLink>> stale;
  std::shared_ptr<ClientLink> found;
  {
    std::lock_guard lock(_mutex);
    const auto now = Clock::now();
    // Scans newest first; closed or expired entries popped on the way leave _open and are torn
    // down after the lock, and the scan stops at the first live link.
    while (!_idle.empty() && !found) {
      Idle entry = std::move(_idle.back());
      _idle.pop_back();
      // An expiry equal to now counts as over: expires at t=10s, now at t=10s drops the link.
      if (entry.link->closed() || (entry.expires && *entry.expires <= now)) {
        _open.erase(entry.link.get());
        stale.push_back(std::move(entry.link));
      } else {
        found = std::move(entry.link);
      }
    }
  }
  for (auto& link : stale) link->teardown();
  return found;
}

void LinkPool::add(const std::shared_ptr<ClientLink>& link, bool idle) {
  std::lock_guard lock(_mutex);
  _open.emplace(link.get(), link);
  if (idle) _idle.push_back({link, std::nullopt, ++_generation});
}

void LinkPool::give_back(const std::shared_ptr<ClientLink>& link, bool reusable,
                         std::optional<std::chrono::duration<double>> idle_limit, bool on_core) {
  bool kept = false;
  unsigned generation = 0;
  {
    std::lock_guard lock(_mutex);
    // A link missing from _open, for example after close_all cleared it, is never kept; with
    // capacity 2 and two links already idle, a third reusable link is torn down.
    kept = reusable && _open.contains(link.get()) && _idle.size() < _capacity;
    if (kept) {
      generation = ++_generation;
      std::optional<Clock::time_point> expires;
      if (idle_limit) expires = Clock::now() + std::chrono::duration_cast<Clock::duration>(*idle_limit);
      _idle.push_back({link, expires, generation});
    } else {
      _open.erase(link.get());
    }
  }
  if (!kept) {
    // Inside a core delivery the teardown must be posted as a job rather than done in place.
    if (on_core) {
      link->teardown_later();
    } else {
      link->teardown();
    }
    return;
  }
  // Without a limit no timer is armed: the link stays idle until taken or found closed.
  if (idle_limit) {
    link->after_idle(
        idle_limit->count(),
        [weak = weak_from_this(), key = link.get(), generation] {
          if (auto pool = weak.lock()) pool->_expire(key, generation);
        },
        on_core);
  }
}

void LinkPool::_expire(const ClientLink* link, unsigned generation) {
  std::shared_ptr<ClientLink> expired;
  {
    std::lock_guard lock(_mutex);
    const auto found = std::find_if(_idle.begin(), _idle.end(), [&](const Idle& entry) {
      return entry.link.get() == link && entry.generation == generation;
    });
    // A generation mismatch means the link was taken and came back since this timer was armed.
    if (found == _idle.end()) return;  // taken meanwhile
    expired = std::move(found->link);
    _idle.erase(found);
    _open.erase(link);
  }
  expired->teardown_later();
}

void LinkPool::forget_closed() {
  // Declared before the lock_guard, so these last references are dropped only after the mutex is
  // released.
  std::vector<std::shared_ptr<ClientLink>> released;  // let go outside the lock
  std::lock_guard lock(_mutex);
  for (auto it = _idle.begin(); it != _idle.end();) {
    if (it->link->closed()) {
      released.push_back(std::move(it->link));
      it = _idle.erase(it);
    } else {
      ++it;
    }
  }
  // Busy links that closed leave _open too, so their give_back later finds them absent and tears
  // them down.
  std::erase_if(_open, [](const auto& entry) {
    const auto link = entry.second.lock();
    return !link || link->closed();
  });
}

void LinkPool::close_all() {
  std::vector<std::shared_ptr<ClientLink>> open;
  {
    std::lock_guard lock(_mutex);
    for (auto& [key, weak] : _open) {
      if (auto link = weak.lock()) open.push_back(std::move(link));
    }
    _open.clear();
    // Busy links come back through give_back, miss _open and are torn down there.
    _idle.clear();
  }
  for (auto& link : open) link->teardown();
}

bool LinkPool::holds_links() {
  std::lock_guard lock(_mutex);
  // Busy and idle links both count; closed or destroyed ones do not.
  return std::any_of(_open.begin(), _open.end(), [](const auto& entry) {
    const auto link = entry.second.lock();
    return link && !link->closed();
  });
}

}  // namespace meshlark
