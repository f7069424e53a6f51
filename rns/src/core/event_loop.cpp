#include "core/event_loop.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "rns/log.h"

namespace RNS::core {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    name_this_thread("rns-core");
    started.set_value(std::this_thread::get_id());
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& error) {
        // Nothing may throw across the loop; a handler that does is a bug, but the stack lives on.
        log(std::string("Unhandled error on the core thread: ") + error.what(), LOG_ERROR);
      }
    }
  });
  thread_id_ = id.get();
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::wrong_thread(const SourcePlace& where) {
  log(std::string("Core-thread code ran on another thread: ") + where.function_name() + " (" + where.file_name() +
          ":" + std::to_string(where.line()) + ")",
      LOG_CRITICAL);
  std::abort();
}

void EventLoop::stop() {
  std::lock_guard turn(after_stop_);
  {
    std::lock_guard gate(gate_);
    if (stopped_) return;
  }
  work_.reset();
  context_.stop();
  const bool from_core = on_core_thread();
  if (thread_.joinable()) {
    if (from_core) {
      thread_.detach();
    } else {
      thread_.join();
      thread_id_ = std::thread::id();
    }
  }
  {
    std::lock_guard gate(gate_);
    stopped_ = true;
  }
  // A handler cannot run the loop it is running in; from the core thread the rest is dropped.
  if (!from_core) drain_after_stop();
}

void EventLoop::drain_after_stop() {
  context_.restart();
  for (;;) {
    try {
      context_.poll();
      return;
    } catch (const std::exception& error) {
      log(std::string("Unhandled error while stopping the core thread: ") + error.what(), LOG_ERROR);
    }
  }
}

}  // namespace RNS::core
