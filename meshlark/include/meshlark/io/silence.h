#pragma once

#include <functional>
#include <optional>

namespace meshlark {

// How long, in seconds, whatever a wait depends on has been silent: nothing of its own still in
// flight and nothing arriving. A time limit given one measures that silence rather than the time
// since the wait began, so work that keeps moving, however slowly, is never cut, and a peer that
// stalls still meets the limit.
using SilenceClock = std::function<double()>;

// Calls `wait(seconds)` (true once what it waits for came) until it succeeds or the source has
// been silent for `timeout` seconds: a wait that runs out while the source was silent for less
// waits again for the rest. The first wait is always the whole time-out. Without a clock, or
// without a limit (std::nullopt), one wait.
bool wait_through_silence(const std::function<bool(std::optional<double>)>& wait, std::optional<double> timeout,
                          const SilenceClock& silence);

}  // namespace meshlark
