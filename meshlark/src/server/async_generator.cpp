#include "meshlark/server/async_generator.h"

#include <asio/detail/thread_context.hpp>

namespace meshlark::detail {

bool thread_runs_event_loop() noexcept {
  // Every asio event loop marks the threads that run it; a thread outside any run has no mark.
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

}  // namespace meshlark::detail
