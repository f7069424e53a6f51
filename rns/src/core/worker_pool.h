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

  static unsigned default_threads();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  unsigned idle_ = 0;  // workers waiting: only then does a new job need a wake-up
  std::vector<std::thread> threads_;
};

}  // namespace RNS::core
