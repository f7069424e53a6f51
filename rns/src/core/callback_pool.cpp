#include "core/callback_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/event_loop.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS::core {

namespace {

using Clock = std::chrono::steady_clock;

// A few threads stay; more are added only for work that has waited, which is what happens when
// callbacks block, and they retire when idle again.
constexpr std::size_t kResidentThreads = 4;
constexpr auto kStarvation = std::chrono::milliseconds(2);
constexpr auto kIdleRetirement = std::chrono::seconds(10);
// After the system refused a thread, the pool makes do with what it has for a while.
constexpr auto kSpawnBackoff = std::chrono::seconds(1);

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    log(std::string("Error in callback: ") + error.what(), LOG_ERROR);
  } catch (...) {
    log("Unknown error in callback", LOG_ERROR);
  }
}

}  // namespace

// Shared with the threads, which may outlive the pool object (a callback that never returns).
struct CallbackPool::State {
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable monitor_wake;
  std::condition_variable all_retired;
  std::deque<Task> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  bool closing = false;
  Clock::time_point refused_until{};

  // Caller holds the mutex. False when the system refused the thread.
  bool spawn(const std::shared_ptr<State>& self) {
    try {
      std::thread([self] { self->work(); }).detach();
    } catch (const std::system_error& error) {
      refused_until = Clock::now() + kSpawnBackoff;
      log(std::string("Could not start a callback thread (") + error.what() + "); " + std::to_string(threads) +
              " threads carry on",
          LOG_ERROR);
      return false;
    }
    ++threads;
    return true;
  }

  void work() {
    name_this_thread("rns-callback");
    std::unique_lock lock(mutex);
    for (;;) {
      if (!tasks.empty()) {
        auto task = std::move(tasks.front().run);
        tasks.pop_front();
        lock.unlock();
        run_guarded(task);
        task = nullptr;
        lock.lock();
        continue;
      }
      if (closing) break;
      ++idle;
      bool woke = work_ready.wait_for(lock, kIdleRetirement, [&] { return !tasks.empty() || closing; });
      --idle;
      if (!woke && threads > kResidentThreads) break;
    }
    --threads;
    all_retired.notify_all();
  }

  // Adds a thread when queued work has waited with every thread busy.
  void watch(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mutex);
    while (!closing) {
      monitor_wake.wait(lock, [&] { return closing || (!tasks.empty() && idle == 0); });
      if (closing) break;
      auto waited = Clock::now() - tasks.front().queued;
      if (waited < kStarvation) {
        monitor_wake.wait_for(lock, kStarvation - waited);
        continue;
      }
      if (threads >= max_threads || Clock::now() < refused_until) {
        // At the bound (or refused lately): the work waits for a thread to come free.
        monitor_wake.wait_for(lock, kStarvation * 50);
        continue;
      }
      spawn(self);
      // Give the new thread a moment to pick the task up before judging again.
      monitor_wake.wait_for(lock, kStarvation);
    }
  }
};

std::size_t CallbackPool::default_max_threads() {
  constexpr std::size_t kPerCore = 2;
  constexpr std::size_t kLeast = 4;
  return std::max<std::size_t>(kLeast, kPerCore * std::thread::hardware_concurrency());
}

CallbackPool::CallbackPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  if (max_threads == 0) throw InvalidArgumentError("A callback pool needs at least one thread");
  std::lock_guard lock(state_->mutex);
  state_->max_threads = max_threads;
  for (std::size_t i = 0; i < std::min(kResidentThreads, max_threads); ++i) state_->spawn(state_);
  try {
    if (state_->threads == 0) throw RuntimeError("no thread could be started");
    std::thread([state = state_] { state->watch(state); }).detach();
  } catch (const std::exception& error) {
    state_->closing = true;  // the threads that did start leave
    state_->work_ready.notify_all();
    throw RuntimeError(std::string("Could not start the callback pool: ") + error.what());
  }
}

CallbackPool::~CallbackPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work_ready.notify_all();
  state_->monitor_wake.notify_all();
  // Idle threads leave at once; busy ones are left to finish (or block) on their own.
  state_->all_retired.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->threads == 0; });
}

void CallbackPool::submit(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back({std::move(task), Clock::now()});
  if (state_->idle > 0) {
    state_->work_ready.notify_one();
  } else {
    state_->monitor_wake.notify_one();
  }
}

std::size_t CallbackPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t CallbackPool::max_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_threads;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::shared_ptr<CallbackPool> pool) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(pool)));
}

void SerialQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (running_) return;
  running_ = true;
  pool_->submit([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    lock.unlock();
    run_guarded(task);
    task = nullptr;
    lock.lock();
    tasks_.pop_front();
  }
  running_ = false;
}

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace RNS::core
