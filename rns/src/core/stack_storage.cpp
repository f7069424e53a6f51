/*
 * Keeps the stack's stored state across restarts. start loads known destinations and, for a stack
 * that keeps files, trims ratchets and loads tunnels. A steady timer then re-arms itself to clean
 * stale destinations every CLEAN_INTERVAL, and saves once PERSIST_INTERVAL has passed since
 * last_saved_. stop sets stopped_, so later timer callbacks and local_program_left do nothing,
 * then saves one last time.
 */
#include "core/stack_storage.h"

#include <chrono>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "rns/log.h"
#include "storage/known_destinations_file.h"

namespace RNS::core {

StackStorage::StackStorage(Stack& stack) : stack_(stack), timer_(stack.loop.context()) {}

bool StackStorage::keeps_files() const { return !stack_.transport->is_connected_to_shared_instance(); }

void StackStorage::start() {
  storage::load_known_destinations(stack_.storagepath, stack_.known_destinations);
  if (keeps_files()) {
    // Ratchets are pruned against the destinations just loaded, so the load must come first.
    stack_.ratchets->clean_storage(wall_clock_now(), [&](const Hash16& destination) {
      return stack_.known_destinations.knows(destination);
    });
  }
  load_transport_tables();
  last_saved_ = wall_clock_now();
  schedule();
}

void StackStorage::load_transport_tables() {
  if (keeps_files() && stack_.transport->transport_enabled()) stack_.transport->load_tunnels();
}

void StackStorage::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Cancelling completes the pending wait with an error, so its handler returns without re-arming.
  timer_.cancel();
  save();
}

void StackStorage::save() {
  if (!keeps_files()) return;
  storage::save_known_destinations(stack_.storagepath, stack_.known_destinations);
  if (stack_.transport->transport_enabled()) stack_.transport->save_tunnels();
  last_saved_ = wall_clock_now();
}

void StackStorage::local_program_left() {
  // Saves only after more than five minutes since the last save: a program leaving 120 s after a
  // save writes nothing.
  if (!stopped_ && wall_clock_now() > last_saved_ + GRACIOUS_PERSIST_INTERVAL) save();
}

void StackStorage::schedule() {
  // CLEAN_INTERVAL is in double seconds; the cast turns 300 s into the steady clock's own ticks.
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(CLEAN_INTERVAL)));
  timer_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    clean_known_destinations();
    if (wall_clock_now() > last_saved_ + PERSIST_INTERVAL) save();
    schedule();
  });
}

void StackStorage::clean_known_destinations() {
  auto forgotten = stack_.known_destinations.clean(
      wall_clock_now(), [&](const Hash16& destination) { return stack_.transport->has_path(destination); });
  // Their ratchets go too; an attached program leaves the files to its instance.
  stack_.ratchets->forget(forgotten, keeps_files());
  if (!forgotten.empty()) {
    log_lazy(LOG_DEBUG, [&] { return "Forgot " + std::to_string(forgotten.size()) + " stale known destinations"; });
  }
}

}  // namespace RNS::core
