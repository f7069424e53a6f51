#pragma once

#include <cstddef>

namespace RNS {

// The sender's window of unproven envelopes and its adaptation to the link's RTT
// (as RNS/Channel.py: Channel.__init__, Channel._packet_tx_op, Channel._packet_timeout).
class ChannelWindow {
 public:
  static constexpr std::size_t WINDOW = 2;
  static constexpr std::size_t WINDOW_MIN = 2;
  static constexpr std::size_t WINDOW_MIN_LIMIT_MEDIUM = 5;
  static constexpr std::size_t WINDOW_MIN_LIMIT_FAST = 16;
  static constexpr std::size_t WINDOW_MAX_SLOW = 5;
  static constexpr std::size_t WINDOW_MAX_MEDIUM = 12;
  static constexpr std::size_t WINDOW_MAX_FAST = 48;
  static constexpr std::size_t WINDOW_MAX = WINDOW_MAX_FAST;
  static constexpr std::size_t WINDOW_FLEXIBILITY = 4;
  static constexpr unsigned FAST_RATE_THRESHOLD = 10;
  static constexpr double RTT_FAST = 0.18;
  static constexpr double RTT_MEDIUM = 0.75;
  static constexpr double RTT_SLOW = 1.45;

  // Initial sizes by the link's RTT: a single envelope in flight on very slow links.
  explicit ChannelWindow(double rtt);

  std::size_t window() const { return window_; }
  std::size_t window_max() const { return window_max_; }
  std::size_t window_min() const { return window_min_; }

  // One envelope was proven: grow by one, and after FAST_RATE_THRESHOLD rounds at a fast or
  // medium RTT raise the limits.
  void on_delivered(double rtt);
  // One envelope timed out and is retransmitted: shrink, keeping the limits' flexibility.
  void on_timeout();

 private:
  std::size_t window_;
  std::size_t window_max_;
  std::size_t window_min_;
  std::size_t flexibility_;
  unsigned fast_rate_rounds_ = 0;
  unsigned medium_rate_rounds_ = 0;
};

// Seconds until a transmission of an envelope counts as lost, by its try number and the
// number of envelopes in flight (as RNS/Channel.py, Channel._get_packet_timeout_time).
double channel_packet_timeout(unsigned tries, double rtt, std::size_t tx_ring_size);

}  // namespace RNS
