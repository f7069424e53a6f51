// The threads that run program callbacks: a bounded pool, and per-link order on top of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/callback_pool.h"

using namespace std::chrono_literals;
using RNS::core::CallbackPool;
using RNS::core::SerialQueue;

namespace {

// Callbacks that block until released, as a program's may.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  // pass counts one more waiting callback, wakes the test, and blocks until release opens the gate
  // for all.
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_waiting(int count) {
    std::unique_lock lock(mutex);
    // False if count callbacks have not arrived within 10 s.
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace

TEST(CallbackPool, BlockedCallbacksNeverTakeMoreThreadsThanTheBound) {
  auto pool = std::make_shared<CallbackPool>(3);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool->submit([&] { gate.pass(); });
  // All three threads are now blocked inside the gate.
  ASSERT_TRUE(gate.wait_waiting(3));
  std::atomic<bool> later_ran{false};
  pool->submit([&] { later_ran = true; });
  std::this_thread::sleep_for(100ms);  // well past the pool's starvation delay
  EXPECT_FALSE(later_ran) << "waits for a busy thread rather than starting a fourth";
  // The pool did not grow past its bound of 3 threads while they were blocked.
  EXPECT_LE(pool->thread_count(), 3u);
  gate.release();
  // Polls up to 5 s for the queued callback to run once threads are free.
  for (int i = 0; i < 500 && !later_ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(later_ran);
}

TEST(CallbackPool, SerialQueuesKeepTheirOrderOnFewThreads) {
  auto pool = std::make_shared<CallbackPool>(2);
  constexpr int kQueues = 5;
  constexpr int kTasks = 200;
  std::vector<std::shared_ptr<SerialQueue>> queues;
  std::vector<std::vector<int>> seen(kQueues);
  std::atomic<int> done{0};
  // Five serial queues share two pool threads, 200 tasks each, posted round-robin across the
  // queues.
  for (int q = 0; q < kQueues; ++q) queues.push_back(SerialQueue::create(pool));
  for (int i = 0; i < kTasks; ++i) {
    for (int q = 0; q < kQueues; ++q) {
      queues[q]->post([&, q, i] {
        seen[q].push_back(i);  // one task of a queue at a time: no lock needed
        ++done;
      });
    }
  }
  // Waits up to 10 s for all 1000 tasks.
  for (int i = 0; i < 1000 && done < kQueues * kTasks; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kQueues * kTasks);
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    // Each queue ran its tasks in the order they were posted.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  // A pool of zero threads is rejected.
  EXPECT_THROW(CallbackPool(0), std::invalid_argument);
}
