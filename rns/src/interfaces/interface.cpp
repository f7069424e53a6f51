/*
 * Gives every interface its shared behaviour: attaching to and detaching from an owner, choosing a
 * hardware MTU from the bitrate, counting traffic, and passing frames and lifecycle events up to
 * the owner. Received bytes are counted first and then handed to the owner's inbound. Counts also
 * go into the parent's counters, which are shared at attach time. Spawned, connected and gone
 * events reach the owner only while it is attached; after detach clears the owner, they are
 * silently dropped.
 */
#include "rns/interfaces/interface.h"

#include <array>
#include <utility>

#include "interfaces/ifac.h"
#include "rns/packet.h"

namespace RNS {

void Interface::attach(InterfaceOwner& owner) {
  owner_ = &owner;
  // This shares the parent's counter object, so the child's received and sent bytes also add to
  // the parent's totals. If the parent has already expired, only the child's own counters are
  // used.
  if (auto parent = parent_interface.lock()) parent_traffic_ = parent->traffic_;
  on_attached();
}

void Interface::detach() {
  // Calling detach again does nothing, so on_detached runs at most once.
  if (detached) return;
  detached = true;
  online = false;
  on_detached();
  // The owner is cleared only after on_detached has run, so the hook can still reach it.
  owner_ = nullptr;
}

void Interface::optimise_mtu() {
  // as RNS/Interfaces/Interface.py, Interface.optimise_mtu
  struct Step {
    std::uint64_t bitrate_above;
    std::size_t mtu;
  };
  // The steps run from fastest to slowest and the first one the bitrate exceeds wins. For example,
  // a bitrate of 3,000,000 passes 2,000,000 first and gets 4,096. A bitrate of exactly 62,500
  // matches no step and leaves HW_MTU empty.
  static constexpr std::array<Step, 9> kSteps{{{750'000'000, 262'144},
                                               {400'000'000, 131'072},
                                               {200'000'000, 65'536},
                                               {100'000'000, 32'768},
                                               {10'000'000, 16'384},
                                               {5'000'000, 8'192},
                                               {2'000'000, 4'096},
                                               {1'000'000, 2'048},
                                               {62'500, 1'024}}};
  if (!AUTOCONFIGURE_MTU) return;
  if (bitrate >= 1'000'000'000) {
    HW_MTU = 524'288;
    return;
  }
  // The value is cleared first, so a bitrate below every step drops any earlier value and
  // max_frame_length falls back to Packet::MTU.
  HW_MTU.reset();
  for (const auto& step : kSteps) {
    if (bitrate > step.bitrate_above) {
      HW_MTU = step.mtu;
      return;
    }
  }
}

std::size_t Interface::max_frame_length() const {
  // Any IFAC bytes are added on top of the MTU.
  return HW_MTU.value_or(Packet::MTU) + (ifac ? ifac->size() : 0);
}

void Interface::process_incoming(ByteView raw) {
  count_received(raw.size());
  if (owner_ != nullptr) owner_->inbound(raw, *this);
}

void Interface::count_received(std::size_t bytes) {
  // Relaxed ordering is enough because these are plain tallies that order no other memory.
  traffic_->rxb.fetch_add(bytes, std::memory_order_relaxed);
  if (parent_traffic_) parent_traffic_->rxb.fetch_add(bytes, std::memory_order_relaxed);
}

void Interface::count_sent(std::size_t bytes) {
  traffic_->txb.fetch_add(bytes, std::memory_order_relaxed);
  if (parent_traffic_) parent_traffic_->txb.fetch_add(bytes, std::memory_order_relaxed);
}

bool Interface::datagram_fits(std::size_t length) {
  // A datagram must be strictly longer than the minimal header. Every rejected length counts once
  // in dropped.
  if (length > Packet::HEADER_MINSIZE && length <= max_frame_length()) return true;
  ++dropped;
  return false;
}

void Interface::spawned(std::shared_ptr<Interface> child) {
  if (owner_ != nullptr) owner_->add_interface(std::move(child));
}

void Interface::connected() {
  if (owner_ != nullptr) owner_->interface_connected(*this);
}

void Interface::gone() {
  if (owner_ != nullptr) owner_->remove_interface(*this);
}

}  // namespace RNS
