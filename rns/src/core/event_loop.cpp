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

void EventLoop::wrong_thread(const std::source_location& where) {
  log(std::string("Core-thread code ran on another thread: ") + where.function_name() + " (" + where.file_name() +
          ":" + std::to_string(where.line()) + ")",
      LOG_CRITICAL);
  std::abort();
}

void EventLoop::stop() {
  if (stopped_) return;
  work_.reset();
  context_.stop();
  if (thread_.joinable()) {
    if (on_core_thread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  stopped_ = true;
}

}  // namespace RNS::core
