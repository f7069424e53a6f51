#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "rns/interfaces/interface.h"

namespace RNS {

// What a listening interface (TCP server, shared-instance socket) does around each accept: it
// holds at most `max_connections` connections, each keeping a slot until it ends, and closes
// the ones beyond; and after a failed accept (no file descriptors left, say) it pauses before
// accepting again, so a lasting failure neither spins the core thread nor floods the log.
class ListenerGate {
 public:
  static constexpr std::chrono::milliseconds ACCEPT_RETRY_WAIT{250};

  ListenerGate(asio::io_context& context, std::size_t max_connections);

  // For a connection just accepted: a slot for it to hold while it lasts (it may be given back
  // on any thread, after the listener is gone), or nothing when all are taken; the caller then
  // closes the connection. A run of refusals is logged once.
  std::shared_ptr<void> admit(const Interface& listener);

  // Calls `accept` to wait for the next connection: at once after an accept that succeeded,
  // after ACCEPT_RETRY_WAIT after one that failed.
  void accept_next(const std::error_code& accepted, const Interface& listener, std::function<void()> accept);

  // Cancels a pending retry (when the listener is detached).
  void stop();

  std::size_t connections() const { return slots_->taken.load(); }
  std::size_t max_connections() const { return slots_->limit; }

 private:
  struct Slots {
    explicit Slots(std::size_t limit_in) : limit(limit_in) {}
    const std::size_t limit;
    std::atomic<std::size_t> taken{0};
  };

  std::shared_ptr<Slots> slots_;
  asio::steady_timer retry_;
  bool refusing_ = false;
  bool failing_ = false;
};

}  // namespace RNS
