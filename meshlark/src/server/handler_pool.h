#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace meshlark {

// The threads that run a server's request handlers: at most `max_threads`, started as work
// comes (a handler may block on its peer, so a task never waits for a busy thread while the
// bound allows another) and retired after a while idle, a couple staying. Handlers that find
// every thread busy wait in a queue of at most `max_queued`.
//
// Failing to start a thread is logged and never an abort: the work waits for a thread that
// exists, or, when none does, is refused so that its caller answers it another way.
class HandlerPool {
 public:
  enum class Admission {
    queued,     // a thread runs it
    full,       // refused: `max_queued` handlers wait already
    no_thread,  // refused: no thread runs, and the system would not start one
  };
  enum class Kind {
    handler,  // counts against the queue's bound
    answer,   // a short answer the server owes (a refusal): never refused for a full queue
  };

  HandlerPool(std::size_t max_threads, std::size_t max_queued);
  // Drops the work still queued and waits for the threads to finish what they run.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  Admission submit(std::function<void()> task, Kind kind);

  // Threads alive now (idle or busy).
  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace meshlark
