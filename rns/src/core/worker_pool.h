#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace RNS::core {

// A few threads for pure, CPU-heavy work the core thread hands off: signing and checking the
// proofs of link packets. Ed25519 costs tens of microseconds per packet, which on one core
// would cap a link's throughput; spread over these threads it does not. Jobs touch no protocol
// state; they post their results back to the core.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = default_threads());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  // Drops the jobs not started and waits for the running ones: once a stack shuts down no worker
  // may still be inside the crypto library while the program exits. Safe to repeat; not from a
  // worker.
  void stop();

  static unsigned default_threads();
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  unsigned idle_ = 0;  // workers waiting: only then does a new job need a wake-up
  std::vector<std::thread> threads_;
};

class EventLoop;

// Hands CPU-heavy work from the core thread to the workers and its outcome back to the core.
// A job runs on a worker and returns the continuation the core then runs. Jobs handed over during
// one turn of the core's loop (all the packets of one socket read, say) travel together: each
// worker involved is woken once and posts its results back once, rather than two thread hand-offs
// per job, which on a busy link cost more than the signatures they move.
class CoreOffload {
 public:
  using Continuation = std::function<void()>;
  using Job = std::function<Continuation()>;

  enum class Placement {
    // Always on a worker.
    workers,
    // On the core when it is the turn's only job: spreading one job buys nothing, and the
    // hand-off there and back (two wake-ups, two context switches) costs more than one check of
    // a link request's proof.
    core_when_alone,
  };

  CoreOffload(EventLoop& loop, WorkerPool& workers);
  CoreOffload(const CoreOffload&) = delete;
  CoreOffload& operator=(const CoreOffload&) = delete;

  // Core thread.
  void submit(Job job, Placement placement = Placement::workers);

 private:
  void flush();

  EventLoop& loop_;
  WorkerPool& workers_;
  std::vector<Job> pending_;
  bool alone_on_core_ = false;  // the one pending job may run on the core
  bool flush_posted_ = false;
};

}  // namespace RNS::core
