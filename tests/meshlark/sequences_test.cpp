// Generators and asynchronous generators as handlers return them, and the functions that drive
// them from ordinary code.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "meshlark/server/async_generator.h"

namespace meshlark {
namespace {

using namespace std::chrono_literals;

// Each element is recorded in trace just before it is yielded, so the trace shows exactly how far
// the generator has run.
Generator<int> count_to(int last, std::vector<std::string>& trace) {
  for (int i = 1; i <= last; ++i) {
    trace.push_back("yield " + std::to_string(i));
    co_yield i;
  }
}

// The throw happens only on resumption after the first element, so it must travel out through
// whoever drives the sequence.
Generator<> fails_after_one() {
  co_yield {};
  throw std::runtime_error("inside the sequence");
}

TEST(Generator, RunsLazilyAndIteratesInOrder) {
  std::vector<std::string> trace;
  auto sequence = count_to(3, trace);
  EXPECT_TRUE(trace.empty());  // nothing runs until driven
  std::vector<int> seen;
  for (int value : sequence) seen.push_back(value);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Three entries: each step ran exactly once during iteration.
  EXPECT_EQ(trace.size(), 3u);

  // consume_generator drives the sequence to its end, adding two more entries; an exception thrown
  // inside reaches its caller.
  consume_generator(count_to(2, trace));
  EXPECT_EQ(trace.size(), 5u);
  EXPECT_THROW(consume_generator(fails_after_one()), std::runtime_error);
}

// The timer uses the coroutine's own executor and waits before every element, so ticks(4, 20ms)
// takes at least 80 ms.
AsyncGenerator<int> ticks(int count, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    co_yield i;
  }
}

asio::awaitable<int> sum_of(AsyncGenerator<int> sequence) {
  int sum = 0;
  for (;;) {
    // next() resumes the generator and yields false at the end; value() is read only after true.
    const bool more = co_await sequence.next();
    if (!more) break;
    sum += sequence.value();
  }
  co_return sum;
}

AsyncGenerator<> fails_after_a_wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("after the wait");
}

TEST(AsyncGenerator, AwaitsAsioOperationsBetweenElements) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(await_in_sync(sum_of(ticks(4, 20ms))), 0 + 1 + 2 + 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms);
  EXPECT_NO_THROW(consume_async_generator(ticks(2, 1ms)));
  EXPECT_THROW(consume_async_generator(fails_after_a_wait()), std::runtime_error);
}

asio::awaitable<std::string> answer() { co_return "answered"; }

// await_in_sync runs the awaitable to completion on a loop of its own, but when called from a
// handler already running on a loop it throws RuntimeError instead.
TEST(AwaitInSync, RunsOnANewLoopButNotInsideARunningOne) {
  EXPECT_EQ(await_in_sync(answer()), "answered");
  asio::io_context loop;
  bool refused = false;
  asio::post(loop, [&] {
    try {
      await_in_sync(answer());
    } catch (const RuntimeError&) {
      refused = true;
    }
  });
  loop.run();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace meshlark
