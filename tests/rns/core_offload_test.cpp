// Where CoreOffload runs its jobs: a check that is its turn's only job on the core, everything
// else on the workers, and every continuation back on the core.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/worker_pool.h"

namespace {

using RNS::core::CoreOffload;

struct Ran {
  std::thread::id job;
  std::thread::id continuation;
};

struct CoreOffloadPlacement : ::testing::Test {
  RNS::core::EventLoop loop;
  RNS::core::WorkerPool pool{2};
  CoreOffload offload{loop, pool};

  // Submits the placements in one turn of the core and returns where each job and its
  // continuation ran.
  std::vector<Ran> run_turn(const std::vector<CoreOffload::Placement>& placements) {
    std::vector<std::promise<Ran>> done(placements.size());
    loop.call([&] {
      for (std::size_t i = 0; i < placements.size(); ++i) {
        offload.submit([&promise = done[i]] {
          const auto job_thread = std::this_thread::get_id();
          return [&promise, job_thread] { promise.set_value({job_thread, std::this_thread::get_id()}); };
        }, placements[i]);
      }
    });
    std::vector<Ran> ran;
    for (auto& promise : done) ran.push_back(promise.get_future().get());
    return ran;
  }
  std::thread::id core_thread() {
    return loop.call([] { return std::this_thread::get_id(); });
  }
};

TEST_F(CoreOffloadPlacement, ALoneCheckRunsOnTheCoreAndAnythingElseOnTheWorkers) {
  using enum CoreOffload::Placement;
  const auto core = core_thread();
  auto alone = run_turn({core_when_alone});
  EXPECT_EQ(alone[0].job, core);

  for (const auto& turn : {std::vector{workers}, std::vector{core_when_alone, core_when_alone},
                           std::vector{workers, core_when_alone}}) {
    for (const Ran& ran : run_turn(turn)) {
      EXPECT_NE(ran.job, core);
      EXPECT_EQ(ran.continuation, core);
    }
  }
  EXPECT_EQ(alone[0].continuation, core);
}

}  // namespace
