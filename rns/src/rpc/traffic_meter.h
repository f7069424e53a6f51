#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace RNS {
class Interface;
}

namespace RNS::rpc {

// Speeds and traffic totals as the reference's Transport.count_traffic_loop keeps them: sampled
// about once a second from the interfaces' byte counters. Interfaces spawned by a listener are
// left out, their bytes already count in the listener's. The totals count only what moved after
// an interface was first seen. No timer here: the owner calls sample().
class TrafficMeter {
 public:
  struct Speeds {
    double rx = 0;  // bits per second over the last interval
    double tx = 0;
  };

  void sample(const std::vector<std::shared_ptr<Interface>>& interfaces, double now);

  // The interface's speeds at the last sample; nothing before its second sample.
  Speeds speeds(const Interface& interface) const;
  std::uint64_t rxb() const { return rxb_; }
  std::uint64_t txb() const { return txb_; }
  Speeds total_speeds() const { return total_; }

 private:
  struct Counter {
    double at = 0;
    std::uint64_t rxb = 0;
    std::uint64_t txb = 0;
    Speeds speeds;
  };

  std::unordered_map<const Interface*, Counter> counters_;
  std::uint64_t rxb_ = 0;
  std::uint64_t txb_ = 0;
  Speeds total_;
};

}  // namespace RNS::rpc
