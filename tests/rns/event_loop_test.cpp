// The core thread's loop at its end: work posted or called while it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "support/async_wait.h"

using RNS::core::EventLoop;
using namespace std::chrono_literals;

namespace {

// Runs `action` on a detached thread of its own, so a hang fails the test instead of hanging
// it; what the action uses must be shared with it.
std::future<void> run_detached(std::function<void()> action) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  return result;
}

}  // namespace

TEST(EventLoop, ACallQueuedBehindTheStopStillRuns) {
  auto loop = std::make_shared<EventLoop>();
  auto release_core = std::make_shared<std::promise<void>>();
  loop->post([held = release_core->get_future().share()] { held.wait(); });  // the core is busy

  auto answer = std::make_shared<std::atomic<int>>(0);
  auto caller = run_detached([loop, answer] { *answer = loop->call([] { return 7; }); });
  std::this_thread::sleep_for(meshlark::test::kBrief);  // the call is queued behind the busy core
  std::thread stopper([loop] { loop->stop(); });
  std::this_thread::sleep_for(meshlark::test::kBrief);  // the loop is told to stop while busy
  release_core->set_value();
  stopper.join();

  ASSERT_TRUE(meshlark::test::finished(caller, meshlark::test::kHang)) << "a caller waits for work nobody runs";
  EXPECT_EQ(answer->load(), 7);
}

TEST(EventLoop, CallsRacingTheStopAllReturn) {
  for (int round = 0; round < 20; ++round) {
    auto loop = std::make_shared<EventLoop>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stopped = run_detached([loop, calls] {
      std::vector<std::thread> callers;
      for (int i = 0; i < 4; ++i) {
        callers.emplace_back([loop, calls] {
          for (int n = 0; n < 200; ++n) loop->call([&] { ++*calls; });
        });
      }
      while (calls->load() < 50) std::this_thread::yield();
      loop->stop();
      for (auto& caller : callers) caller.join();
    });
    ASSERT_TRUE(meshlark::test::finished(stopped, meshlark::test::kHang)) << "round " << round;
    EXPECT_EQ(calls->load(), 800);
  }
}

TEST(EventLoop, AfterStopPostDropsAndCallsTakeTurns) {
  EventLoop loop;
  loop.stop();
  loop.stop();  // idempotent

  auto held = std::make_shared<int>(0);
  loop.post([held] { ++*held; });
  EXPECT_EQ(held.use_count(), 1) << "posted work stays caught in a loop nobody runs";
  EXPECT_EQ(*held, 0);

  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int total = 0;  // guarded only by the loop's turns
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        loop.call([&] {
          if (inside.exchange(true)) ++overlaps;
          ++total;
          loop.call([] {});  // work may call again from inside
          inside = false;
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, 8000);
}
