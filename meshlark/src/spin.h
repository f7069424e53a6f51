#pragma once

#include <chrono>

namespace meshlark {

// How long a thread that waits for another spins before it blocks. A hand-over between two
// busy threads then costs no sleep and no wake-up; a longer wait costs at most this much CPU.
inline constexpr std::chrono::microseconds kSpinBeforeBlocking{20};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` holds or `limit` has passed; returns whether it holds.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit = kSpinBeforeBlocking) {
  constexpr unsigned kChecksPerClockRead = 64;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % kChecksPerClockRead == 0 && std::chrono::steady_clock::now() >= deadline) {
      return ready();
    }
  }
}

}  // namespace meshlark
