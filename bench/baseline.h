#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

// Reference figures measured in the same run as a benchmark, so ratios compare like with like.
namespace meshlark::bench {

// The shortest of several timed runs, in seconds.
template <typename Run>
double best_seconds(int runs, Run&& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

inline constexpr double kGiga = 1e9;

}  // namespace meshlark::bench
