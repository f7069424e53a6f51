/*
 * Runs CPU-bound jobs on a fixed set of threads that share one mutex-guarded queue, and batches
 * core-thread jobs for them. CoreOffload::submit collects jobs on the core and posts one flush per
 * loop turn. flush either runs a lone job in place or splits the batch into at most one slice per
 * worker. Each slice posts its continuations back to the core in one handler. Exceptions from jobs
 * are logged and dropped, so a failing job yields no continuation.
 */
#include "core/worker_pool.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <exception>
#include <string>

#include "core/event_loop.h"
#include "rns/log.h"

namespace RNS::core {

unsigned WorkerPool::default_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  // Leaves one core for the core thread, within 1 to 4: 8 cores give 4, 2 give 1, and an unknown
  // count (0) gives 1.
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::submit(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A busy worker checks the queue before it waits again, so only idle workers need notifying.
    wake = idle_ > 0;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::run() {
  name_this_thread("rns-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // stop empties the queue, so an empty queue after waking means shutdown.
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      log(std::string("Error in a worker job: ") + error.what(), LOG_ERROR);
    }
    lock.lock();
  }
}

CoreOffload::CoreOffload(EventLoop& loop, WorkerPool& workers) : loop_(loop), workers_(workers) {}

namespace {

void run_here(CoreOffload::Job& job) {
  CoreOffload::Continuation result;
  try {
    result = job();
  } catch (const std::exception& error) {
    log(std::string("Error in a worker job: ") + error.what(), LOG_ERROR);
    return;
  }
  if (result) result();
}

}  // namespace

void CoreOffload::submit(Job job, Placement placement) {
  loop_.assert_core_thread();
  pending_.push_back(std::move(job));
  // Recomputed on each submit: a second job in the same turn clears it, whatever either job asked.
  alone_on_core_ = pending_.size() == 1 && placement == Placement::core_when_alone;
  if (flush_posted_) return;
  flush_posted_ = true;
  // Runs once the handler under way (a whole socket read) has handed over all it has.
  loop_.post([this] { flush(); });
}

void CoreOffload::flush() {
  flush_posted_ = false;
  std::vector<Job> jobs = std::move(pending_);
  // A moved-from vector is only valid, not guaranteed empty; later submits need it empty.
  pending_.clear();
  if (alone_on_core_) {
    alone_on_core_ = false;
    run_here(jobs.front());
    return;
  }
  // Spread over the workers, so one link's signatures are not one thread's.
  const std::size_t parts = std::clamp<std::size_t>(jobs.size(), 1, workers_.threads());
  // Ceiling division: 5 jobs on 4 threads give per_part 2, so slices of 2, 2 and 1 go to three
  // workers.
  const std::size_t per_part = (jobs.size() + parts - 1) / parts;
  for (std::size_t first = 0; first < jobs.size(); first += per_part) {
    const std::size_t last = std::min(jobs.size(), first + per_part);
    auto part = std::make_shared<std::vector<Job>>(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(first)),
                                                   std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(last)));
    workers_.submit([part, loop = &loop_] {
      std::vector<Continuation> results;
      results.reserve(part->size());
      for (auto& job : *part) {
        try {
          results.push_back(job());
        } catch (const std::exception& error) {
          log(std::string("Error in a worker job: ") + error.what(), LOG_ERROR);
        }
      }
      loop->post([results = std::move(results)] {
        for (const auto& result : results) {
          if (result) result();
        }
      });
    });
  }
}

}  // namespace RNS::core
