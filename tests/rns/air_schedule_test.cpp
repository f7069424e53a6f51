// The air time of a shaped link's frames: one after another at the bit rate, a bounded queue.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "interfaces/air_schedule.h"

using namespace std::chrono_literals;
using RNS::AirSchedule;

namespace {

constexpr std::uint64_t kBitsPerSecond = 1200;  // 150 bytes a second

AirSchedule::Clock::time_point at(std::chrono::milliseconds since_start) {
  return AirSchedule::Clock::time_point{} + 1h + since_start;
}

// When each frame has left, in ms since the start, or -1 for one the queue refused.
struct Offer {
  std::chrono::milliseconds when;
  std::size_t bytes;
  long expected_done_ms;
};

void expect_schedule(AirSchedule& air, const std::vector<Offer>& offers) {
  for (const auto& offer : offers) {
    const auto done = air.transmit(offer.bytes, at(offer.when));
    const long done_ms =
        done ? static_cast<long>(std::chrono::round<std::chrono::milliseconds>(*done - at(0ms)).count()) : -1;
    EXPECT_EQ(done_ms, offer.expected_done_ms) << offer.bytes << " bytes offered at " << offer.when.count() << " ms";
  }
}

}  // namespace

TEST(AirSchedule, FramesTakeTheirAirTimeOneAfterAnother) {
  AirSchedule air(kBitsPerSecond, 0);
  expect_schedule(air, {
                           {0ms, 150, 1000},     // alone on the air: its own air time
                           {0ms, 75, 1500},      // waits for the one before
                           {200ms, 150, 2500},   // offered while the medium is busy
                           {4000ms, 15, 4100},   // the medium free again: from its offer
                           {4000ms, 0, 4100},    // nothing takes no time
                       });
}

TEST(AirSchedule, AFrameBeyondTheQueueIsLostAndTakesNoAirTime) {
  AirSchedule air(kBitsPerSecond, 300);
  expect_schedule(air, {
                           {0ms, 150, 1000},
                           {0ms, 150, 2000},    // 150 waiting + 150: just fits
                           {0ms, 1, -1},        // 300 waiting: lost
                           {1000ms, 150, 3000}, // the first has left: room again
                           {1000ms, 150, -1},
                       });
}
