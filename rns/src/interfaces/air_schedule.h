#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace RNS {

// When frames cross a medium of limited bit rate, as on a radio: each frame takes its length
// in air time and waits for the frames before it, and a frame that finds more bytes waiting than
// the queue holds is lost, as a full transmit queue loses it. No I/O and no clock of its own: the
// caller gives the time and delivers each frame when it is told. One schedule per direction, or
// one for both on a half-duplex medium; thread-safe, since the two ends of a link may run on
// different threads.
class AirSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `bits_per_second` above 0; `queue_limit` in bytes, 0 for no limit.
  AirSchedule(std::uint64_t bits_per_second, std::size_t queue_limit)
      : seconds_per_byte_(8.0 / static_cast<double>(bits_per_second)), queue_limit_(queue_limit) {}

  // The moment a frame of `bytes` offered at `now` has left the sender whole, or nothing when
  // the queue is full (the frame is lost and takes no air time).
  std::optional<Clock::time_point> transmit(std::size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const Clock::time_point start = std::max(now, busy_until_);
    if (queue_limit_ != 0 && waiting_bytes(now) + bytes > queue_limit_) return std::nullopt;
    busy_until_ = start + air_time(bytes);
    return busy_until_;
  }

  Clock::duration air_time(std::size_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(bytes)));
  }

 private:
  // Bytes offered but not yet on the air at `now` (the frame on the air counts whole).
  std::size_t waiting_bytes(Clock::time_point now) const {
    if (busy_until_ <= now) return 0;
    return static_cast<std::size_t>(std::chrono::duration<double>(busy_until_ - now).count() / seconds_per_byte_);
  }

  const double seconds_per_byte_;
  const std::size_t queue_limit_;
  std::mutex mutex_;
  Clock::time_point busy_until_{};
};

}  // namespace RNS
