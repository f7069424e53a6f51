// The progress meter's figures: size units, share, rate and time left, and what is left out
// while it cannot be known yet.
#include <gtest/gtest.h>

#include "progress_meter.h"

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t GiB = 1024 * MiB;

}  // namespace

TEST(ProgressMeter, Lines) {
  struct Case {
    std::size_t done;
    std::optional<std::size_t> total;
    double elapsed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 0, "0 B"},
      {1023, 2 * KiB, 0, "1023 B of 2.0 KiB (49%)"},
      {3 * MiB / 2, 4 * MiB, 2, "1.5 MiB of 4.0 MiB (37%), 768.0 KiB/s, 0:03 left"},
      {3 * GiB, std::nullopt, 10, "3.0 GiB, 307.2 MiB/s"},
      {MiB, 10 * GiB, 1, "1.0 MiB of 10.0 GiB (0%), 1.0 MiB/s, 2:50:39 left"},
      {4 * MiB, 4 * MiB, 0.5, "4.0 MiB of 4.0 MiB (100%), 8.0 MiB/s, 0:00 left"},
      {10, 0, 1, "10 B, 10 B/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meshlark::tools::progress_line(c.done, c.total, c.elapsed), c.line);
  }
}
