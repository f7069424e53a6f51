#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <thread>
#include <type_traits>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace RNS::core {

#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
// Where a call was written, for compilers whose standard library lacks std::source_location
// (clang with libstdc++ 12, as the fuzz build uses).
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                       unsigned line = __builtin_LINE()) noexcept {
    return SourcePlace(file, function, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourcePlace(const char* file, const char* function, unsigned line) noexcept
      : file_(file), function_(function), line_(line) {}
  const char* file_;
  const char* function_;
  unsigned line_;
};
#endif

// Names the calling thread (at most 15 characters), so profiles and `top -H` tell the core,
// the workers and the callback threads apart.
void name_this_thread(const char* name);

// The core thread of one stack: an io_context run by a single thread that owns every piece of
// protocol state. Other threads reach that state only through post() and call().
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  bool on_core_thread() const { return std::this_thread::get_id() == thread_id_.load(std::memory_order_relaxed); }

  // Debug builds: stops the program, naming the place, when core-only code runs on another
  // thread while the core thread lives (after stop(), calls run on their caller's thread).
  // Release builds: nothing. Put at the entry points of state that only the core touches.
  void assert_core_thread(SourcePlace where = SourcePlace::current()) const {
#ifndef NDEBUG
    if (!on_core_thread() && !stopped_) wrong_thread(where);
#else
    (void)where;
#endif
  }

  // Runs work on the core thread later; never inline, so a caller never re-enters itself.
  // After stop() the work is dropped: nothing would ever run it, and what it holds must not
  // stay caught in a queue nobody reads.
  template <typename Work>
  void post(Work&& work) {
    std::lock_guard gate(gate_);
    if (!stopped_) asio::post(context_, std::forward<Work>(work));
  }

  // Runs work on the core thread and waits for its result; exceptions travel to the caller.
  // From the core thread itself the work runs inline (waiting would deadlock). After stop()
  // callers run their work inline, one at a time, since no core thread is left to run it.
  template <typename Work>
  auto call(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (on_core_thread()) return work();
    std::unique_lock gate(gate_);
    if (stopped_) {
      gate.unlock();
      std::lock_guard turn(after_stop_);
      return work();
    }
    // Posted under the gate: stop() either runs this task before it returns, or closes the
    // gate first and this caller runs its work itself. Either way the wait below ends.
    std::packaged_task<Result()> task(std::forward<Work>(work));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    gate.unlock();
    return result.get();
  }

  // Stops the loop and joins the core thread, then runs what was posted before the stop, so
  // no caller waits forever for work the core thread will never reach. Idempotent.
  void stop();

 private:
  void drain_after_stop();
  [[noreturn]] static void wrong_thread(const SourcePlace& where);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Cleared once the thread is joined: a later thread may be given the same id.
  std::atomic<std::thread::id> thread_id_;
  std::mutex gate_;                     // orders posting against the end of the loop
  bool stopped_ = false;                // under gate_
  std::recursive_mutex after_stop_;     // the core's role once its thread is gone; work may call again
};

}  // namespace RNS::core
