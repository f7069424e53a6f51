#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace meshlark {

// A boolean flag that threads can wait on. `wait` returns whether the flag is set: true once it
// is, false when the time-out (in seconds; std::nullopt waits without limit) ran out first.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear() noexcept;
  [[nodiscard]] bool is_set() const noexcept { return _flag.load(std::memory_order_acquire); }
  bool wait(std::optional<double> timeout = std::nullopt);

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  // Atomic so that setting, clearing and testing take no lock unless a thread is blocked in
  // wait: a waiter counts itself before it tests the flag under the lock, and set stores the
  // flag before it reads the count (both sequentially consistent), so one of them sees the
  // other and no wake-up is lost.
  std::atomic<bool> _flag{false};
  std::atomic<int> _waiters{0};
};

}  // namespace meshlark
