#include "core/callback_pool.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "rns/log.h"

namespace RNS::core {

namespace {
constexpr auto kIdleRetirement = std::chrono::seconds(20);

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

// Shared with the worker threads, which may outlive the pool object (a blocked callback).
struct CallbackPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_retired;
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

CallbackPool::CallbackPool() : state_(std::make_shared<State>()) {}

CallbackPool::~CallbackPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work_ready.notify_all();
  // Idle threads leave at once; busy ones are left to finish (or block) on their own.
  state_->all_retired.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return state_->threads == 0; });
}

void CallbackPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->idle > 0) {
    state_->work_ready.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        run_guarded(task);
        task = nullptr;
        lock.lock();
        continue;
      }
      if (state->closing) break;
      ++state->idle;
      bool woke = state->work_ready.wait_for(lock, kIdleRetirement, [&] {
        return !state->tasks.empty() || state->closing;
      });
      --state->idle;
      if (!woke) break;
    }
    --state->threads;
    state->all_retired.notify_all();
  }).detach();
}

std::size_t CallbackPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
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
