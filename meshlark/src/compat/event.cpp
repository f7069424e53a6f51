#include "meshlark/compat/event.h"

#include <chrono>

namespace meshlark {

namespace {
// Longer time-outs than this (about 31 years) are waits without limit; it also keeps the
// conversion to clock ticks from overflowing.
constexpr double kLongestTimeout = 1e9;
}  // namespace

void Event::set() {
  std::lock_guard lock(_mutex);
  _flag.store(true, std::memory_order_release);
  // Notified under the lock: a waiter that returns may destroy the event right away.
  if (_waiters > 0) _changed.notify_all();
}

void Event::clear() noexcept { _flag.store(false, std::memory_order_release); }

bool Event::wait(std::optional<double> timeout) {
  if (is_set()) return true;
  const auto flag_set = [this] { return _flag.load(std::memory_order_acquire); };
  std::unique_lock lock(_mutex);
  ++_waiters;
  bool result;
  if (!timeout || *timeout >= kLongestTimeout) {
    _changed.wait(lock, flag_set);
    result = true;
  } else if (!(*timeout > 0)) {
    result = flag_set();
  } else {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(*timeout));
    result = _changed.wait_until(lock, deadline, flag_set);
  }
  --_waiters;
  return result;
}

}  // namespace meshlark
