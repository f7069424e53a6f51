#pragma once

#include <chrono>

namespace RNS::core {

// Seconds since the Unix epoch, as the reference's time.time(): what stored files and status
// answers carry. The stack's own timers run on the steady clock instead.
inline double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace RNS::core
