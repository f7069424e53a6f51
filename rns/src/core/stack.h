#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/callback_pool.h"
#include "core/event_loop.h"
#include "core/worker_pool.h"
#include "known_destinations.h"
#include "transport/transport_core.h"

namespace RNS::rpc {
class InstanceStatus;
class SharedInstanceClient;
}  // namespace RNS::rpc
namespace RNS::transport {
class ProbeResponder;
}

namespace RNS::core {

// Everything one stack owns. Handles (destinations, links, channels, buffers) keep the stack
// object alive; after shutdown() their operations become no-ops or fail with a clear error.
class Stack {
  // First of the members: bounds malloc's arenas (see stack.cpp) before any stack thread starts.
  struct MallocArenas {
    MallocArenas();
  } malloc_arenas_;

 public:
  explicit Stack(std::size_t callback_threads = CallbackPool::default_max_threads());
  ~Stack();

  // Stops the core thread after tearing links down and detaching interfaces. Idempotent.
  void shutdown();
  bool running() const { return running_.load(); }

  // Throws std::logic_error naming the operation when the stack was shut down.
  void require_running(const char* operation) const;

  std::string configdir;
  std::string storagepath;
  bool share_instance = false;
  bool is_shared_instance = false;

  EventLoop loop;
  std::shared_ptr<CallbackPool> callbacks;
  WorkerPool workers;
  CoreOffload offload{loop, workers};
  KnownDestinations known_destinations;
  std::unique_ptr<transport::TransportCore> transport;
  // Status queries and, on a shared instance, the control socket serving them (core thread;
  // absent on a program attached to a shared instance).
  std::unique_ptr<rpc::InstanceStatus> status;
  // rnstransport.probe, when a transport instance has respond_to_probes on (core thread).
  std::unique_ptr<transport::ProbeResponder> probe_responder;
  // How a program attached to a shared instance asks it (set before the stack is handed out).
  std::unique_ptr<rpc::SharedInstanceClient> shared_instance_client;

 private:
  std::atomic<bool> running_{true};
};

}  // namespace RNS::core
