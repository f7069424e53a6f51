#include "server/handler_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "meshlark/errors.h"
#include "meshlark/log_lines.h"

namespace meshlark {

namespace {

// Threads that stay when idle, so a quiet server still answers without starting one.
constexpr std::size_t kResidentThreads = 2;
constexpr auto kIdleRetirement = std::chrono::seconds(10);
// After the system refused a thread, the pool makes do with what it has for a while.
constexpr auto kSpawnBackoff = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

}  // namespace

// Shared with the threads, which are detached: the last one out may outlive the pool object.
struct HandlerPool::State {
  struct Task {
    std::function<void()> run;
    Kind kind;
  };

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<Task> tasks;
  std::size_t queued_handlers = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::size_t max_queued = 0;
  bool closing = false;
  Clock::time_point refused_until{};

  // Caller holds the mutex. False when the system refused the thread.
  bool spawn(const std::shared_ptr<State>& self) {
    if (Clock::now() < refused_until) return false;
    try {
      std::thread([self] { self->work(); }).detach();
    } catch (const std::system_error& error) {
      refused_until = Clock::now() + kSpawnBackoff;
      write_line(LineStream::err, std::string("Could not start a request thread (") + error.what() + "); " +
                                      std::to_string(threads) + " threads carry on");
      return false;
    }
    ++threads;
    return true;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!tasks.empty()) {
        Task task = std::move(tasks.front());
        tasks.pop_front();
        if (task.kind == Kind::handler) --queued_handlers;
        lock.unlock();
        // The tasks answer their own failures; anything left is reported, never let out.
        try {
          task.run();
        } catch (const std::exception& error) {
          write_line(LineStream::err, std::string("Request task failed: ") + error.what());
        } catch (...) {
          write_line(LineStream::err, "Request task failed");
        }
        task.run = nullptr;  // what it held goes before the next task
        lock.lock();
        continue;
      }
      if (closing) break;
      ++idle;
      const bool woke = work_ready.wait_for(lock, kIdleRetirement, [&] { return !tasks.empty() || closing; });
      --idle;
      if (!woke && threads > kResidentThreads) break;
    }
    --threads;
    all_exited.notify_all();
  }
};

HandlerPool::HandlerPool(std::size_t max_threads, std::size_t max_queued) : _state(std::make_shared<State>()) {
  if (max_threads == 0) throw InvalidValueError("A server needs at least one handler thread");
  _state->max_threads = max_threads;
  _state->max_queued = max_queued;
}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(_state->mutex);
  _state->closing = true;
  _state->tasks.clear();
  _state->queued_handlers = 0;
  _state->work_ready.notify_all();
  _state->all_exited.wait(lock, [&] { return _state->threads == 0; });
}

HandlerPool::Admission HandlerPool::submit(std::function<void()> task, Kind kind) {
  State& state = *_state;
  std::lock_guard lock(state.mutex);
  if (state.closing) return Admission::no_thread;
  // Work waits only for a thread being started, or when every thread allowed is busy.
  const bool needs_thread = state.tasks.size() + 1 > state.idle && state.threads < state.max_threads;
  const bool started = needs_thread && state.spawn(_state);
  if (state.threads == 0) return Admission::no_thread;
  if (kind == Kind::handler) {
    const bool will_wait = state.tasks.size() + 1 > state.idle && !started;
    if (will_wait && state.queued_handlers >= state.max_queued) return Admission::full;
    ++state.queued_handlers;
  }
  state.tasks.push_back({std::move(task), kind});
  state.work_ready.notify_one();
  return Admission::queued;
}

std::size_t HandlerPool::thread_count() const {
  std::lock_guard lock(_state->mutex);
  return _state->threads;
}

}  // namespace meshlark
