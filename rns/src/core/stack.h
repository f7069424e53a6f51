#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/callback_pool.h"
#include "core/event_loop.h"
#include "core/instance_role.h"
#include "core/stack_storage.h"
#include "core/worker_pool.h"
#include "known_destinations.h"
#include "ratchet_store.h"
#include "rns/reticulum.h"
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
  // Set on the core thread, read anywhere.
  std::atomic<bool> is_shared_instance{false};
  // Runs as the machine's node (meshlark-node).
  bool node = false;

  EventLoop loop;
  std::shared_ptr<CallbackPool> callbacks;
  WorkerPool workers;
  CoreOffload offload{loop, workers};
  KnownDestinations known_destinations;
  // Ratchets other destinations announced (set before the stack starts).
  std::unique_ptr<RatchetStore> ratchets;
  std::unique_ptr<transport::TransportCore> transport;
  // What the stack keeps across restarts (core thread; set once the transport exists).
  std::unique_ptr<StackStorage> storage;
  // Status queries and, on a shared instance, the control socket serving them (core thread;
  // absent on a program attached to a shared instance).
  std::unique_ptr<rpc::InstanceStatus> status;
  // rnstransport.probe, when a transport instance has respond_to_probes on (core thread).
  std::unique_ptr<transport::ProbeResponder> probe_responder;
  // Who hears of interfaces that connect (core thread).
  std::vector<std::weak_ptr<Reticulum::InterfaceConnectedCallback>> interface_watchers;
  // Tells the watchers an interface connected.
  void interface_connected(Interface& interface);

  // The stack's place among the machine's programs (core thread).
  std::unique_ptr<InstanceRole> role;

  // How a program attached to a shared instance asks it; none while it holds no attachment.
  // Read on any thread, replaced on the core thread when the program takes the instance's place.
  std::shared_ptr<rpc::SharedInstanceClient> instance_client() const;
  void set_instance_client(std::shared_ptr<rpc::SharedInstanceClient> client);

 private:
  std::atomic<bool> running_{true};
  mutable std::mutex instance_client_mutex_;
  std::shared_ptr<rpc::SharedInstanceClient> instance_client_;
};

}  // namespace RNS::core
