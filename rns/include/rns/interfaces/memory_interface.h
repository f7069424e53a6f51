#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rns/interfaces/interface.h"

namespace RNS {

class Reticulum;

// Faults an in-memory link injects, each decided per frame from a seeded generator so a test
// run is repeatable.
struct FaultModel {
  double drop = 0;        // probability a frame is lost
  double duplicate = 0;   // probability a frame arrives twice
  double reorder = 0;     // probability a frame is held back and delivered after the next one
  std::chrono::microseconds delay{0};  // fixed one-way latency
  std::uint32_t seed = 1;
};

// A link that takes air time, as a slow radio link does: frames cross one after another at the
// link's bitrate, each direction on its own or both in turns on a half-duplex medium, and a frame
// that finds more than `queue_limit` bytes waiting to go out is lost. Latency and the loss of
// whole frames come from the fault model.
struct AirShape {
  bool half_duplex = false;
  std::size_t queue_limit = 0;  // bytes; 0: no limit
};

struct MemoryLinkOptions {
  std::string name = "Memory";
  FaultModel faults;
  // The TCP interface's figures by default, so links over it negotiate the same MTU. Both ends
  // report it, so the stacks scale their timeouts and MTU to it as they would on a radio.
  std::uint64_t bitrate = 10'000'000;
  // Absent: frames cross at once whatever the bitrate; present: they take their air time.
  std::optional<AirShape> air;
};

class MemoryInterface;

// Joins two stacks in one process with a pair of interfaces that hand whole frames to each
// other's core thread. Returns the interface added to a and the one added to b.
std::pair<std::shared_ptr<MemoryInterface>, std::shared_ptr<MemoryInterface>> connect_in_memory(
    Reticulum& a, Reticulum& b, const MemoryLinkOptions& options = {});

// One end of an in-memory link. Tests may also watch its traffic and inject frames into it.
class MemoryInterface : public Interface {
 public:
  using Observer = std::function<void(ByteView frame)>;
  ~MemoryInterface() override;
  std::string type_name() const override { return "MemoryInterface"; }

  // Called (on the stack's core thread) with every frame this end sends, before faults apply.
  virtual void set_observer(Observer observer) = 0;
  // Delivers a frame to this end's stack as if the peer had sent it; waits until processed.
  virtual void inject(ByteView frame) = 0;

 protected:
  using Interface::Interface;
};

}  // namespace RNS
