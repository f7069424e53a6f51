#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace RNS::core {

// Threads for user callbacks, at most max_threads of them. A few stay; another is started only
// for work that has waited while every thread was busy (a callback that blocks holds its
// thread), and it retires when idle again. Failing to start a thread is
// logged and the work waits for a busy one: never an abort. The pool never waits for a blocked
// callback at shutdown.
//
// The queue needs no bound of its own: links submit through SerialQueues, each of which has at
// most one task here at a time, so it holds at most one entry per link (plus the few callbacks
// of announce handlers).
class CallbackPool {
 public:
  // Two per core, at least four: callbacks are short (the HTTP layer reads its streams on the
  // core thread and runs its handlers on threads of its own), so a thread beyond that would
  // only wait for a core.
  static std::size_t default_max_threads();

  explicit CallbackPool(std::size_t max_threads = default_max_threads());
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  void submit(std::function<void()> task);

  // Threads alive now (idle or busy); for tests and benchmarks.
  std::size_t thread_count() const;
  std::size_t max_threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs its tasks one at a time, in the order posted, on threads of a CallbackPool.
// This is what keeps the callbacks of one link in order while links run in parallel.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> create(std::shared_ptr<CallbackPool> pool);

  void post(std::function<void()> task);

  // Number of tasks posted and not yet finished.
  std::size_t pending() const;

 private:
  explicit SerialQueue(std::shared_ptr<CallbackPool> pool) : pool_(std::move(pool)) {}
  void drain();

  std::shared_ptr<CallbackPool> pool_;  // a queue keeps its pool alive
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

}  // namespace RNS::core
