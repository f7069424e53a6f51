/*
 * Repeats a timed wait, each time for the time-out less the source's current silence, until it
 * succeeds or the silence reaches the time-out.
 */
#include "meshlark/io/silence.h"

namespace meshlark {

bool wait_through_silence(const std::function<bool(std::optional<double>)>& wait, std::optional<double> timeout,
                          const SilenceClock& silence) {
  if (wait(timeout)) return true;
  if (!timeout || !silence) return false;
  for (;;) {
    const double silent = silence();
    if (silent >= *timeout) return false;
    if (wait(*timeout - silent)) return true;
  }
}

}  // namespace meshlark
