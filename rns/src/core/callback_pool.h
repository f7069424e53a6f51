#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace RNS::core {

// Threads for user callbacks. A thread is borrowed per task and a new one is started when none is
// idle, so a callback that blocks (meshlark's back-pressure does) never starves another link.
// Idle threads retire after a while; the pool never waits for a blocked callback at shutdown.
class CallbackPool {
 public:
  CallbackPool();
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  void submit(std::function<void()> task);

  // Threads alive now (idle or busy); for tests and benchmarks.
  std::size_t thread_count() const;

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
