/*
 * Announces a destination periodically and again shortly after an interface connects, from a
 * thread of its own. Stack callbacks record a pending announce per interface name under the shared
 * mutex and wake the thread. The thread sleeps until the earliest periodic or pending time, then
 * announces outside the lock. The destructor releases the watch, sets stopped, wakes the thread
 * and joins it.
 */
#include "server/announce_schedule.h"

#include <exception>
#include <optional>
#include <vector>

namespace meshlark {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// What the stack's callbacks and the schedule's thread share; the callbacks hold it, so it
// outlives a schedule destroyed while one of them runs.
struct AnnounceSchedule::Shared {
  Shared(reticulum::Destination announced, std::chrono::duration<double> every)
      : destination(std::move(announced)),
        interval(std::chrono::duration_cast<Clock::duration>(every)),
        next_periodic(interval.count() > 0 ? std::optional(Clock::now() + interval) : std::nullopt) {}

  struct Pending {
    reticulum::ConnectedInterface connected;
    Clock::time_point due;
  };

  // A callback thread of the stack: an interface connected.
  void connected(const reticulum::ConnectedInterface& connected) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      auto last = last_reconnect_announce.find(connected.name);
      // An interface that connects again within RECONNECT_GAP of its last recorded connection gets
      // no new announce. A later connection replaces any pending entry for that name and restarts
      // its CONNECT_SETTLE wait.
      if (last != last_reconnect_announce.end() && now - last->second < RECONNECT_GAP) return;
      last_reconnect_announce[connected.name] = now;
      pending[connected.name] = Pending{connected, now + CONNECT_SETTLE};
    }
    wake.notify_all();
  }

  void announce(const std::optional<reticulum::ConnectedInterface>& on) {
    try {
      if (on) {
        destination.announce_on(on->interface);
      } else {
        destination.announce();
      }
    } catch (const std::exception& error) {
      // The stack is shutting down; the server goes with it.
      RNS::log(std::string("Could not announce ") + destination.hexhash() + ": " + error.what(),
               reticulum::LOG_VERBOSE);
    }
  }

  reticulum::Destination destination;
  const Clock::duration interval;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::optional<Clock::time_point> next_periodic;
  std::unordered_map<std::string, Pending> pending;
  std::unordered_map<std::string, Clock::time_point> last_reconnect_announce;
};

AnnounceSchedule::AnnounceSchedule(reticulum::Stack& stack, reticulum::Destination destination,
                                   std::chrono::duration<double> interval)
    : _shared(std::make_shared<Shared>(std::move(destination), interval)) {
  _watch = stack.watch_interface_connections(
      [shared = _shared](const reticulum::ConnectedInterface& connected) { shared->connected(connected); });
  _thread = std::thread([this] { run(); });
}

AnnounceSchedule::~AnnounceSchedule() {
  _watch.reset();
  {
    std::lock_guard lock(_shared->mutex);
    // stopped is set under the mutex, so the thread cannot miss it between its check and its wait.
    _shared->stopped = true;
  }
  _shared->wake.notify_all();
  _thread.join();
}

void AnnounceSchedule::run() {
  Shared& shared = *_shared;
  std::unique_lock lock(shared.mutex);
  while (!shared.stopped) {
    std::optional<Clock::time_point> next = shared.next_periodic;
    for (const auto& [name, pending] : shared.pending) {
      if (!next || pending.due < *next) next = pending.due;
    }
    if (!next) {
      shared.wake.wait(lock);
      continue;
    }
    // An earlier wake-up, from a new pending entry, from stop or a spurious one, recomputes the
    // earliest time instead of announcing.
    if (shared.wake.wait_until(lock, *next) != std::cv_status::timeout) continue;
    const auto now = Clock::now();
    std::vector<reticulum::ConnectedInterface> due;
    std::erase_if(shared.pending, [&](const auto& item) {
      if (item.second.due > now) return false;
      due.push_back(item.second.connected);
      return true;
    });
    const bool periodic = shared.next_periodic && *shared.next_periodic <= now;
    // The next periodic time counts from now, not from the time that was due, so a late wake-up
    // does not cause two periodic announces in a row.
    if (periodic) shared.next_periodic = now + shared.interval;
    // Announcing without the lock lets callbacks record new connections meanwhile.
    lock.unlock();
    for (const auto& connected : due) shared.announce(connected);
    if (periodic) shared.announce(std::nullopt);
    lock.lock();
  }
}

}  // namespace meshlark
