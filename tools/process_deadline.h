#pragma once

// A time limit on a whole operation, watched from outside it.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "meshlark/log_lines.h"

namespace meshlark::tools {

// When the limit passes before the object is destroyed, writes the message to standard error and
// ends the process with status 1. The library bounds each wait on its own, not a series of them,
// and a wait cannot be cut short from another thread; ending the process stops every one of
// them (a stalled read of standard input too) at once. Everything written so far was flushed.
class ProcessDeadline {
 public:
  ProcessDeadline(std::chrono::duration<double> limit, std::string message)
      : _watcher([this, limit, message = std::move(message)] {
          std::unique_lock lock(_mutex);
          if (_done_signal.wait_for(lock, limit, [this] { return _done; })) return;
          write_line(LineStream::err, message);
          std::_Exit(1);
        }) {}
  ~ProcessDeadline() {
    {
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _done_signal.notify_all();
    _watcher.join();
  }
  ProcessDeadline(const ProcessDeadline&) = delete;
  ProcessDeadline& operator=(const ProcessDeadline&) = delete;

 private:
  std::mutex _mutex;
  std::condition_variable _done_signal;
  bool _done = false;
  std::thread _watcher;  // last, so it starts once the members it uses exist
};

}  // namespace meshlark::tools
