#include "reticulum/stream_deadline.h"

#include <algorithm>

namespace meshlark::reticulum {

void StreamDeadline::set_tap(std::shared_ptr<StreamTap> tap, SilenceClock silence) {
  _silence = std::move(silence);
  _post_after = [tap = std::move(tap)](double seconds, std::function<void()> work) {
    tap->post_after(seconds, std::move(work));
  };
}

void StreamDeadline::set_stream(std::shared_ptr<io::ByteStream> stream) {
  _silence = stream->silence_clock();
  _post_after = [stream = std::move(stream)](double seconds, std::function<void()> work) {
    stream->post_after(seconds, std::move(work));
  };
}

void StreamDeadline::arm(double seconds) {
  const auto now = Clock::now();
  const auto silence = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  _limit = Limit{now, silence};
  // A timer that fires by then finds the limit later and waits again for the rest.
  if (!_timer || now + silence < *_timer) _wait_until(now + silence);
}

void StreamDeadline::_wait_until(Clock::time_point when) {
  _timer = when;
  const double seconds = std::chrono::duration<double>(when - Clock::now()).count();
  _post_after(std::max(seconds, 0.0), [weak = weak_from_this(), when] {
    if (auto self = weak.lock()) self->_fired(when);
  });
}

void StreamDeadline::_fired(Clock::time_point when) {
  if (_timer != when) return;  // drawn in meanwhile: a sooner timer counts
  _timer.reset();
  if (!_limit) return;
  // Silence before the limit was set does not count against it.
  const auto now = Clock::now();
  const double since_armed = std::chrono::duration<double>(now - _limit->armed).count();
  const double silent = _silence ? std::min(since_armed, _silence()) : since_armed;
  const double limit = std::chrono::duration<double>(_limit->silence).count();
  if (silent < limit) {
    _wait_until(now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit - silent)));
    return;
  }
  _limit.reset();
  _on_expiry();
}

}  // namespace meshlark::reticulum
