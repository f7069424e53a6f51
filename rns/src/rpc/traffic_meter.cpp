/*
 * Turns the interfaces' cumulative byte counters into per-interface bit rates and running totals,
 * rebuilding its counter map on every sample.
 */
#include "rpc/traffic_meter.h"

#include "rns/interfaces/interface.h"

namespace RNS::rpc {

// For example, an interface that had rxb 1000 at now 10 and has 3000 at now 12 adds 2000 to rxb_
// and gets rx 2000 * 8 / 2 = 8000 bit/s. Interfaces missing from this call drop out of counters_.
// A first-seen or reset interface only records its counters and contributes zero.
void TrafficMeter::sample(const std::vector<std::shared_ptr<Interface>>& interfaces, double now) {
  std::unordered_map<const Interface*, Counter> seen;
  Speeds total;
  for (const auto& interface : interfaces) {
    // An interface with a live parent was spawned by a listener, and its bytes are skipped because
    // they already count in the parent's counters.
    if (!interface->parent_interface.expired()) continue;
    const std::uint64_t rxb = interface->rxb();
    const std::uint64_t txb = interface->txb();
    Counter counter{now, rxb, txb, {}};
    auto found = counters_.find(interface.get());
    // A counter lower than last time belongs to a new interface at the old one's address.
    if (found != counters_.end() && rxb >= found->second.rxb && txb >= found->second.txb) {
      const Counter& last = found->second;
      const std::uint64_t rx_diff = rxb - last.rxb;
      const std::uint64_t tx_diff = txb - last.txb;
      rxb_ += rx_diff;
      txb_ += tx_diff;
      const double elapsed = now - last.at;
      // Two samples taken at the same time keep zero speeds rather than divide by zero.
      if (elapsed > 0) {
        counter.speeds = {static_cast<double>(rx_diff) * 8 / elapsed, static_cast<double>(tx_diff) * 8 / elapsed};
      }
      total.rx += counter.speeds.rx;
      total.tx += counter.speeds.tx;
    }
    seen.emplace(interface.get(), counter);
  }
  counters_ = std::move(seen);
  total_ = total;
}

TrafficMeter::Speeds TrafficMeter::speeds(const Interface& interface) const {
  auto found = counters_.find(&interface);
  return found == counters_.end() ? Speeds{} : found->second.speeds;
}

}  // namespace RNS::rpc
