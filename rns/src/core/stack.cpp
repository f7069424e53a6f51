#include "core/stack.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "rns/error.h"
#include "rpc/instance_status.h"
#include "rpc/shared_instance_client.h"
#include "transport/probe_responder.h"

namespace RNS {
namespace {

#if defined(__GLIBC__)
// Whether the program chose a malloc figure itself, in the environment.
bool tunable_set(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find(tunable) != std::string_view::npos;
}
#endif

}  // namespace

// Bulk data passes through buffers of up to a few hundred KiB (64 KiB packets, the interfaces'
// frame chunks). By default glibc hands an arena's free top back to the system once it passes
// 128 KiB and serves blocks from 128 KiB up by mmap: a transfer then pays a madvise or munmap,
// a TLB shootdown on every core and fresh page faults every few packets (a third of the core
// thread's time on a download). Keeping up to 1 MiB free per arena and serving blocks below
// 1 MiB from the heap costs at most a few MiB more held after a transfer, and none of that churn.
void tune_malloc_for_bulk_data() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kKeptFree = 1024 * 1024;
    if (!tunable_set("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) mallopt(M_TRIM_THRESHOLD, kKeptFree);
    if (!tunable_set("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) mallopt(M_MMAP_THRESHOLD, kKeptFree);
  });
#endif
}

namespace core {

// glibc gives threads malloc arenas of their own, up to eight per core, and an arena keeps what
// its threads freed: a process's memory would follow the number of threads that ever ran (a
// burst of callback threads, say) rather than what it holds. A stack's threads mostly hand
// buffers to one another, so a few arenas serve them as well. A program that chose its own
// bound (MALLOC_ARENA_MAX, or the same in GLIBC_TUNABLES) keeps it.
Stack::MallocArenas::MallocArenas() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (tunable_set("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
  });
#endif
}

Stack::Stack(std::size_t callback_threads) : callbacks(std::make_shared<CallbackPool>(callback_threads)) {}

Stack::~Stack() { shutdown(); }

void Stack::shutdown() {
  if (!running_.exchange(false)) return;
  if (transport) {
    loop.call([this] {
      // The probe destination holds the stack; it must go before the stack can.
      status.reset();
      probe_responder.reset();
      if (storage) storage->stop();
      transport->stop();
    });
  }
  loop.stop();
  // The workers stop with the stack (~WorkerPool). Stopping them here, while the stack's last
  // holders were still letting go, left whole stacks unreleased at exit (LeakSanitizer).
}

void Stack::interface_connected(Interface& interface) {
  // A local program joining this shared instance is not a way out to the network.
  if (interface.role == Interface::Role::LOCAL_CLIENT || interface.role == Interface::Role::LOCAL_SERVER) return;
  std::erase_if(interface_watchers, [](const auto& watcher) { return watcher.expired(); });
  if (interface_watchers.empty()) return;
  Reticulum::ConnectedInterface connected{interface.shared_from_this(),
                                          interface.to_string()};
  for (const auto& weak : interface_watchers) {
    if (auto watcher = weak.lock()) callbacks->submit([watcher, connected] { (*watcher)(connected); });
  }
}

std::shared_ptr<rpc::SharedInstanceClient> Stack::instance_client() const {
  std::lock_guard lock(instance_client_mutex_);
  return instance_client_;
}

void Stack::set_instance_client(std::shared_ptr<rpc::SharedInstanceClient> client) {
  std::lock_guard lock(instance_client_mutex_);
  instance_client_ = std::move(client);
}

void Stack::require_running(const char* operation) const {
  if (!running()) throw StateError(std::string(operation) + ": the Reticulum stack has been shut down");
}

}  // namespace core
}  // namespace RNS
