#include "meshlark/event.h"

#include <algorithm>
#include <chrono>

#include "spin.h"

namespace meshlark {

namespace {
// Longer time-outs than this (about 31 years) are waits without limit; it also keeps the
// conversion to clock ticks from overflowing.
constexpr double kLongestTimeout = 1e9;
constexpr double kSpinSeconds = std::chrono::duration<double>(kSpinBeforeBlocking).count();
}  // namespace

void Event::set() {
  _flag.store(true);
  if (_waiters.load() == 0) return;
  // Under the lock: a waiter that counted itself and found the flag clear is then already
  // waiting, so the notification reaches it.
  std::lock_guard lock(_mutex);
  _changed.notify_all();
}

void Event::clear() noexcept { _flag.store(false); }

bool Event::wait(std::optional<double> timeout) {
  if (is_set()) return true;
  const auto flag_set = [this] { return _flag.load(); };
  const bool limited = timeout && *timeout < kLongestTimeout;
  if (limited && !(*timeout > 0)) return flag_set();
  const auto spin = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(limited ? std::min(*timeout, kSpinSeconds) : kSpinSeconds));
  if (spin_until(flag_set, spin)) return true;

  std::unique_lock lock(_mutex);
  _waiters.fetch_add(1);
  bool result = true;
  if (!limited) {
    _changed.wait(lock, flag_set);
  } else {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(*timeout));
    result = _changed.wait_until(lock, deadline, flag_set);
  }
  _waiters.fetch_sub(1);
  return result;
}

}  // namespace meshlark
