#pragma once

#include <chrono>
#include <future>
#include <utility>

// Helpers for tests that run real threads: bounded waits, so a fault fails instead of hanging.
namespace meshlark::test {

// Only an operation that hangs takes this long.
inline constexpr std::chrono::seconds kHang{10};
// Long enough for a thread that is not blocked to get somewhere, for "still blocked" checks.
inline constexpr std::chrono::milliseconds kBrief{50};

template <typename T>
bool finished(std::future<T>& result, std::chrono::milliseconds within = kBrief) {
  return result.wait_for(within) == std::future_status::ready;
}

// Runs an action when the scope ends, e.g. to release blocked threads after a failed ASSERT so
// their futures can be joined.
template <typename Action>
class OnExit {
 public:
  explicit OnExit(Action action) : _action(std::move(action)) {}
  ~OnExit() { _action(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Action _action;
};

}  // namespace meshlark::test
