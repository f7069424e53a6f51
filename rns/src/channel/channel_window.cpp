/*
 * Sizes the sender's window from the link RTT. The constructor sets the starting size and limits.
 * on_delivered grows the window by one and, after FAST_RATE_THRESHOLD deliveries in a row at a
 * fast or medium RTT, raises the limits. on_timeout shrinks it. channel_packet_timeout gives each
 * transmission's deadline.
 */
#include "channel/channel_window.h"

#include <algorithm>
#include <cmath>

namespace RNS {

ChannelWindow::ChannelWindow(double rtt) {
  if (rtt > RTT_SLOW) {
    window_ = window_max_ = window_min_ = flexibility_ = 1;
  } else {
    window_ = WINDOW;
    window_max_ = WINDOW_MAX_SLOW;
    window_min_ = WINDOW_MIN;
    flexibility_ = WINDOW_FLEXIBILITY;
  }
}

void ChannelWindow::on_delivered(double rtt) {
  if (window_ < window_max_) ++window_;
  // An RTT of 0 grows the window but leaves the rate counters as they are.
  if (rtt == 0) return;
  if (rtt > RTT_FAST) {
    fast_rate_rounds_ = 0;
    if (rtt > RTT_MEDIUM) {
      medium_rate_rounds_ = 0;
    } else if (++medium_rate_rounds_ == FAST_RATE_THRESHOLD && window_max_ < WINDOW_MAX_MEDIUM) {
      window_max_ = WINDOW_MAX_MEDIUM;
      window_min_ = WINDOW_MIN_LIMIT_MEDIUM;
    }
  } else if (++fast_rate_rounds_ == FAST_RATE_THRESHOLD && window_max_ < WINDOW_MAX_FAST) {
    window_max_ = WINDOW_MAX_FAST;
    window_min_ = WINDOW_MIN_LIMIT_FAST;
  }
}

void ChannelWindow::on_timeout() {
  if (window_ <= window_min_) return;
  --window_;
  // The maximum only falls while it stays more than flexibility above the minimum: with min 2 and
  // flexibility 4, it stops at 6.
  if (window_max_ > window_min_ + flexibility_) --window_max_;
}

// Example: try 1, RTT 0.1 s, 2 in flight gives 1 × 0.25 × 3.5 = 0.875 s; each further try
// multiplies this by 1.5.
double channel_packet_timeout(unsigned tries, double rtt, std::size_t tx_ring_size) {
  return std::pow(1.5, static_cast<double>(tries) - 1.0) * std::max(rtt * 2.5, 0.025) *
         (static_cast<double>(tx_ring_size) + 1.5);
}

}  // namespace RNS
