#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "io/byte_stream.h"
#include "reticulum/stack_operations.h"

namespace meshlark::reticulum {

// A time limit of a link's stream that counts the link's silence, run on the stack's core thread
// and moved at every request of a kept link. It runs out once the link has been silent (nothing
// of its own in flight, nothing arriving) for the limit, counted from the latest arm(): an
// answer still being delivered, or a body still arriving, however slowly, holds it off.
//
// A timer per move would stay pending for the whole limit (a minute) after each request,
// thousands of them on a busy link; here one timer waits at a time (two while the limit is drawn
// in), and one that fires before the link was silent long enough waits again for the rest.
//
// Core thread only (timers and `on_expiry` run there too), but for set_tap; nothing runs once the
// stream's tap closed or the object is gone.
class StreamDeadline final : public std::enable_shared_from_this<StreamDeadline> {
 public:
  explicit StreamDeadline(std::function<void()> on_expiry) : _on_expiry(std::move(on_expiry)) {}

  // The tap, or the byte stream, whose thread the timers run on, and the silence the limit
  // counts (the stream's own, or plain time where it has none); set before the first arm()
  // (disarm() needs none, so the stream may end before it is known).
  void set_tap(std::shared_ptr<StreamTap> tap, SilenceClock silence);
  void set_stream(std::shared_ptr<io::ByteStream> stream);

  // Sets the limit: `seconds` of silence from now on, replacing any other.
  void arm(double seconds);
  // No limit until the next arm().
  void disarm() noexcept { _limit.reset(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Limit {
    Clock::time_point armed;
    Clock::duration silence;
  };
  void _wait_until(Clock::time_point when);
  void _fired(Clock::time_point when);

  // Runs work on the stream's thread after a delay.
  std::function<void(double seconds, std::function<void()> work)> _post_after;
  SilenceClock _silence;
  const std::function<void()> _on_expiry;
  std::optional<Limit> _limit;
  std::optional<Clock::time_point> _timer;  // when the timer that counts fires
};

}  // namespace meshlark::reticulum
