#pragma once

#include <memory>

#include <asio/steady_timer.hpp>

#include "rns/bytes.h"

namespace RNS {
struct DestinationState;
namespace core {
class Stack;
}
}  // namespace RNS

namespace RNS::transport {

// A transport instance's probe destination, "rnstransport.probe" under its transport identity,
// kept when `respond_to_probes` is on (as RNS/Transport.py, Transport.start): it proves every
// packet sent to it, so rnprobe can measure the round trip to this node, and takes no links. It
// is announced with the reference's management destinations: 15 s after start, then every
// two hours. Lives on the core thread.
class ProbeResponder {
 public:
  static constexpr double FIRST_ANNOUNCE_DELAY = 15.0;
  static constexpr double ANNOUNCE_INTERVAL = 2 * 60 * 60;

  explicit ProbeResponder(const std::shared_ptr<core::Stack>& stack);
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  const Bytes& hash() const;

 private:
  void schedule_announce(double delay);

  std::shared_ptr<DestinationState> destination_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace RNS::transport
