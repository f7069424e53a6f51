#include "server/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "meshlark/errors.h"
#include "meshlark/event.h"

namespace meshlark {
namespace {

using Admission = HandlerPool::Admission;
using Kind = HandlerPool::Kind;

bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(HandlerPool, StartsThreadsUpToItsBoundThenQueuesThenRefusesHandlersButNeverOwedAnswers) {
  HandlerPool pool(2, 1);
  EXPECT_EQ(pool.thread_count(), 0u);  // none until work comes
  Event release;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  const auto blocking = [&] {
    ++started;
    release.wait(10.0);
    ++finished;
  };
  EXPECT_EQ(pool.submit(blocking, Kind::handler), Admission::queued);
  EXPECT_EQ(pool.submit(blocking, Kind::handler), Admission::queued);
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));  // each had a thread at once
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(pool.submit(blocking, Kind::handler), Admission::queued);  // waits for a thread
  EXPECT_EQ(pool.submit(blocking, Kind::handler), Admission::full);
  EXPECT_EQ(pool.submit(blocking, Kind::answer), Admission::queued);  // a refusal still goes out
  EXPECT_EQ(started.load(), 2);
  release.set();
  ASSERT_TRUE(eventually([&] { return finished.load() == 4; }));
  EXPECT_EQ(pool.thread_count(), 2u);

  // A task that fails is reported and the thread carries on. One at a time: the threads that
  // just finished may not be idle yet, and the queue holds one handler.
  std::atomic<bool> failed{false};
  EXPECT_EQ(pool.submit(
                [&] {
                  failed = true;
                  throw std::runtime_error("handler bug");
                },
                Kind::handler),
            Admission::queued);
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  EXPECT_EQ(pool.submit([&] { ++finished; }, Kind::handler), Admission::queued);
  EXPECT_TRUE(eventually([&] { return finished.load() == 5; }));
  EXPECT_THROW(HandlerPool(0, 1), InvalidValueError);
}

}  // namespace
}  // namespace meshlark
