/*
 * Builds and shuts down the top-level Reticulum stack. The constructor opens the config directory
 * and sets logging. On the loop it then picks a role: serve the shared-instance address, attach to
 * whoever holds it (transport off), or run standalone when sharing is off or the connection fails.
 * It creates the transport core, adds interfaces, starts transport, and sets up either an RPC
 * client for the shared instance or a local status responder. Queries go to that RPC client when
 * there is one and otherwise run on the loop against local state. A mutex-guarded default-instance
 * pointer is set and cleared by the constructor and destructor.
 */
#include "rns/reticulum.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/config_dir.h"
#include "core/stack.h"
#include "interfaces/local_interface.h"
#include "interfaces/stack_interfaces.h"
#include "rns/error.h"
#include "rns/identity_file.h"
#include "rns/instance_control.h"
#include "rns/log.h"
#include "rpc/instance_status.h"
#include "rpc/shared_instance_client.h"
#include "transport/probe_responder.h"

namespace RNS {

namespace {

// This guards default_instance, which the constructor, the destructor and get_instance reach from
// any thread.
std::mutex default_instance_mutex;
Reticulum* default_instance = nullptr;

// as RNS/Transport.py, Transport.start: every stack keeps an identity in storage, and the
// shared instance's RPC key derives from it, so all programs using the directory agree on the
// key. Non-transport nodes still show a fresh transport identity on every start; transport
// nodes (and static_transport_identity) show the stored one. A damaged file is kept aside
// rather than overwritten, and an unreadable one stops the start.
Identity stored_transport_identity(const ConfigPaths& paths) {
  // The identity lives at storagepath/transport_identity, and warnings from loading it go to the
  // log at warning level.
  return load_or_create_storage_identity(paths.storagepath / "transport_identity",
                                         [](const std::string& warning) { log(warning, LOG_WARNING); });
}

SharedInstanceAddress shared_instance_address(const ReticulumConfig& config) {
  SharedInstanceAddress address;
  address.port = config.shared_instance_port;
  // A TCP shared instance is reached by port alone; other types also carry instance_name as the
  // socket name.
  if (config.shared_instance_type != ReticulumConfig::SharedInstanceType::Tcp) address.socket_name = config.instance_name;
  return address;
}

}  // namespace

Reticulum::Reticulum(std::optional<std::string> configdir, std::optional<int> loglevel)
    : Reticulum(Options{std::move(configdir), loglevel}) {}

Reticulum::Reticulum(Options options)
    : stack_(std::make_shared<core::Stack>(options.callback_threads.value_or(core::CallbackPool::default_max_threads()))) {
  std::optional<std::filesystem::path> requested;
  // With no configdir given, requested stays empty and open_config_dir picks the directory.
  if (options.configdir) requested = *options.configdir;
  ConfigDirectory directory = open_config_dir(requested);
  const ReticulumConfig& config = directory.config;
  set_loglevel(config.resolve_loglevel(options.loglevel));
  set_log_timestamps(config.logtimestamps);
  if (directory.wrote_default_config) {
    log("Default config file created. Make any necessary changes in " + directory.paths.configdir.string() +
            "/config and restart Reticulum if needed.",
        LOG_NOTICE);
  }

  core::Stack& stack = *stack_;
  stack.configdir = directory.paths.configdir.string();
  stack.storagepath = directory.paths.storagepath.string();
  // Options given by the program override the config file, for both instance sharing and
  // transport.
  stack.share_instance = options.share_instance.value_or(config.share_instance);
  transport::TransportSettings settings;
  settings.transport_enabled = options.enable_transport.value_or(config.enable_transport);
  settings.use_implicit_proof = config.use_implicit_proof;

  // This keeps the longest wait of any config interface, not their sum: interfaces wanting 2 s and
  // 5 s give a 5 s sleep.
  double startup_wait = 0;
  // Instance role as RNS/Reticulum.py, __start_local_interface: bind the shared-instance
  // address and serve local programs, or attach to whoever holds it, or run standalone.
  stack.loop.call([&] {
    std::shared_ptr<Interface> local;
    bool connected_to_shared_instance = false;
    if (stack.share_instance) {
      const SharedInstanceAddress address = shared_instance_address(config);
      try {
        // If binding the address works, this process becomes the shared instance; an exception
        // means another process probably holds it.
        local = std::make_shared<LocalServerInterface>(stack.loop.context(), address);
        stack.is_shared_instance = true;
      } catch (const std::exception& bind_failure) {
        try {
          // The client's events hold only a weak pointer, so they do not keep the stack alive and
          // do nothing once it is gone.
          auto weak = std::weak_ptr<core::Stack>(stack_);
          local = std::make_shared<LocalClientInterface>(
              stack.loop.context(), address,
              LocalClientInterface::Events{
                  [weak] {
                    if (auto owner = weak.lock()) owner->transport->shared_connection_disappeared();
                  },
                  [weak] {
                    if (auto owner = weak.lock()) owner->transport->shared_connection_reappeared();
                  }});
          connected_to_shared_instance = true;
          // A process attached to a shared instance never routes, whatever the options or config
          // say.
          settings.transport_enabled = false;
        } catch (const std::exception& connect_failure) {
          // If connecting fails too, local stays null, and the stack runs standalone with its
          // config interfaces.
          log("Local shared instance appears to be running, but it could not be connected", LOG_ERROR);
          log(std::string("The contained exception was: ") + connect_failure.what(), LOG_ERROR);
        }
      }
    }
    // The identity is loaded even when transport gets a fresh one, because the RPC endpoint below
    // is derived from it.
    const Identity internal_identity = stored_transport_identity(directory.paths);
    // After attaching to a shared instance transport_enabled is false, so only
    // static_transport_identity can keep the stored identity.
    const bool persistent_identity = settings.transport_enabled || config.static_transport_identity;
    stack.transport = std::make_unique<transport::TransportCore>(
        stack, persistent_identity ? internal_identity : Identity(), settings);
    if (local) {
      log_lazy(LOG_DEBUG, [&] {
        return std::string(connected_to_shared_instance ? "Connected to locally available Reticulum instance via: "
                                                        : "Started shared instance interface: ") +
               local->to_string();
      });
      stack.transport->add_interface(local);
    }
    // A client of a shared instance opens no config interfaces, and use_config_interfaces can turn
    // them off for the others too.
    if (!connected_to_shared_instance && options.use_config_interfaces) {
      for (auto& interface : interfaces_from_config(config, stack.loop.context())) {
        stack.transport->add_interface(interface);
        startup_wait = std::max(startup_wait, interface->startup_wait());
      }
    }
    // Transport starts only after every interface from this call has been added.
    stack.transport->start();

    const RpcEndpoint rpc_endpoint = RpcEndpoint::from(config, internal_identity);
    if (connected_to_shared_instance) {
      stack.shared_instance_client = std::make_unique<rpc::SharedInstanceClient>(rpc_endpoint);
    } else {
      // Only the shared instance passes an RPC endpoint to serve other programs; a standalone
      // stack keeps its status local.
      stack.status = std::make_unique<rpc::InstanceStatus>(
          stack, stack.is_shared_instance ? std::optional<RpcEndpoint>(rpc_endpoint) : std::nullopt);
      // Probe answering needs both transport and the config flag; the responder is given the
      // shared stack pointer.
      if (settings.transport_enabled && config.respond_to_probes) {
        stack.probe_responder = std::make_unique<transport::ProbeResponder>(stack_);
      }
    }
  });
  // Interfaces that discover their peers get a moment to find them before the program sends
  // anything, as the reference's constructor waits for them.
  if (startup_wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(startup_wait));

  if (options.make_default) {
    // Only the first instance that asks becomes the default; later ones stay non-default while it
    // lives.
    std::lock_guard lock(default_instance_mutex);
    if (default_instance == nullptr) default_instance = this;
  }
}

Reticulum::~Reticulum() {
  {
    std::lock_guard lock(default_instance_mutex);
    // The default is cleared before shutdown, so get_instance stops handing out this object before
    // its stack goes down.
    if (default_instance == this) default_instance = nullptr;
  }
  stack_->shutdown();
}

Reticulum* Reticulum::get_instance() {
  std::lock_guard lock(default_instance_mutex);
  // This gives nullptr when no default is registered, whereas instance() throws instead.
  return default_instance;
}

Reticulum& Reticulum::instance() {
  Reticulum* found = get_instance();
  if (found == nullptr) throw StateError("No Reticulum stack is running; create an RNS::Reticulum first");
  return *found;
}

// These are read without the loop; they are written only in the constructor.
const std::string& Reticulum::configdir() const { return stack_->configdir; }
const std::string& Reticulum::storagepath() const { return stack_->storagepath; }

bool Reticulum::transport_enabled() const {
  // Transport state is read through a loop call rather than directly.
  return stack_->loop.call([&] { return stack_->transport->transport_enabled(); });
}

bool Reticulum::is_shared_instance() const { return stack_->is_shared_instance; }

bool Reticulum::is_connected_to_shared_instance() const {
  return stack_->loop.call([&] { return stack_->transport->is_connected_to_shared_instance(); });
}

namespace {

// Runs a status query on the core thread; throws when the stack has shut down meanwhile.
template <typename Query>
MsgpackValue ask_status(core::Stack& stack, const char* operation, Query query) {
  stack.require_running(operation);
  return stack.loop.call([&] {
    // status exists only on a stack not attached to a shared instance, and callers send attached
    // stacks to the client first, so a null value here means shutdown.
    if (!stack.status) throw StateError(std::string(operation) + ": the Reticulum stack has been shut down");
    return query(stack.status->answers());
  });
}

}  // namespace

MsgpackValue Reticulum::get_interface_stats() const {
  // An attached process asks the shared instance over RPC instead of reading its own empty tables.
  if (const auto& client = stack_->shared_instance_client) return client->control().get_interface_stats();
  return ask_status(*stack_, "get_interface_stats", [](auto& answers) { return answers.interface_stats(); });
}

MsgpackValue Reticulum::get_path_table(std::optional<std::int64_t> max_hops) const {
  if (const auto& client = stack_->shared_instance_client) return client->control().get_path_table(max_hops);
  return ask_status(*stack_, "get_path_table", [&](auto& answers) { return answers.path_table(max_hops); });
}

std::uint64_t Reticulum::get_link_count() const {
  if (const auto& client = stack_->shared_instance_client) return client->control().get_link_count();
  stack_->require_running("get_link_count");
  return stack_->loop.call([&] { return stack_->transport->link_table_size(); });
}

double Reticulum::get_first_hop_timeout(ByteView destination_hash) const {
  // The length is checked before choosing a path, so local and RPC callers get the same error.
  if (destination_hash.size() != 16) throw InvalidArgumentError("A destination hash is 16 bytes");
  if (const auto& client = stack_->shared_instance_client) return client->first_hop_timeout(destination_hash);
  stack_->require_running("get_first_hop_timeout");
  return stack_->loop.call([&] { return stack_->transport->first_hop_timeout(to_hash16(destination_hash)); });
}

void Reticulum::add_interface(std::shared_ptr<Interface> interface) {
  stack_->require_running("add_interface");
  // There is no shared-instance branch here; the interface is always added to this process's own
  // transport.
  stack_->loop.call([&] { stack_->transport->add_interface(std::move(interface)); });
}

}  // namespace RNS
