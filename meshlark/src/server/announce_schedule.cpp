#include "server/announce_schedule.h"

#include <exception>

namespace meshlark {

// What the stack's callbacks and the periodic thread share; the callbacks hold it, so it
// outlives a schedule destroyed while one of them runs.
struct AnnounceSchedule::Shared {
  explicit Shared(reticulum::Destination announced) : destination(std::move(announced)) {}

  void announce_on(const reticulum::ConnectedInterface& connected) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      auto& last = last_reconnect_announce[connected.name];
      if (last != std::chrono::steady_clock::time_point{} && now - last < RECONNECT_GAP) return;
      last = now;
    }
    try {
      destination.announce_on(connected.interface);
    } catch (const std::exception& error) {
      // The stack is shutting down; the server goes with it.
      RNS::log(std::string("Could not announce ") + destination.hexhash() + ": " + error.what(), reticulum::LOG_VERBOSE);
    }
  }

  reticulum::Destination destination;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_reconnect_announce;
};

AnnounceSchedule::AnnounceSchedule(reticulum::Stack& stack, reticulum::Destination destination,
                                   std::chrono::duration<double> interval)
    : _shared(std::make_shared<Shared>(std::move(destination))) {
  _watch = stack.watch_interface_connections(
      [shared = _shared](const reticulum::ConnectedInterface& connected) { shared->announce_on(connected); });
  if (interval.count() > 0) _periodic = std::thread([this, interval] { run_periodic(interval); });
}

AnnounceSchedule::~AnnounceSchedule() {
  _watch.reset();
  {
    std::lock_guard lock(_shared->mutex);
    _shared->stopped = true;
  }
  _shared->wake.notify_all();
  if (_periodic.joinable()) _periodic.join();
}

void AnnounceSchedule::run_periodic(std::chrono::duration<double> interval) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  std::unique_lock lock(_shared->mutex);
  for (;;) {
    if (_shared->wake.wait_for(lock, period, [this] { return _shared->stopped; })) return;
    lock.unlock();
    try {
      _shared->destination.announce();
    } catch (const std::exception& error) {
      RNS::log(std::string("Could not announce ") + _shared->destination.hexhash() + ": " + error.what(),
               reticulum::LOG_VERBOSE);
    }
    lock.lock();
  }
}

}  // namespace meshlark
