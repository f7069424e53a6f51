#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <source_location>
#include <thread>
#include <type_traits>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace RNS::core {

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
  bool on_core_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Debug builds: stops the program, naming the place, when core-only code runs on another
  // thread while the core thread lives (after stop(), calls run on their caller's thread).
  // Release builds: nothing. Put at the entry points of state that only the core touches.
  void assert_core_thread(std::source_location where = std::source_location::current()) const {
#ifndef NDEBUG
    if (!on_core_thread() && !stopped_) wrong_thread(where);
#else
    (void)where;
#endif
  }

  // Runs work on the core thread later; never inline, so a caller never re-enters itself.
  template <typename Work>
  void post(Work&& work) {
    asio::post(context_, std::forward<Work>(work));
  }

  // Runs work on the core thread and waits for its result; exceptions travel to the caller.
  // From the core thread itself the work runs inline (waiting would deadlock).
  template <typename Work>
  auto call(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (on_core_thread() || stopped_) return work();
    std::packaged_task<Result()> task(std::forward<Work>(work));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }

  // Stops the loop and joins the core thread; pending work is dropped. Idempotent.
  void stop();

 private:
  [[noreturn]] static void wrong_thread(const std::source_location& where);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> stopped_{false};
};

}  // namespace RNS::core
