/*
 * Decides at start whether this stack binds the shared-instance socket, attaches to the instance
 * already bound there, or runs alone when attaching fails, then builds the transport, interfaces,
 * storage and status around that choice. start() runs once and leaves attachment_ set only while
 * attached. The attachment's events later drive ask_holder(), which records on a callback thread
 * whether a program holds the instance, and take_over(), which binds the socket itself.
 * complete_takeover() then, posted to the core thread, turns the attached stack into the holder.
 * Posted work checks the weak stack_ before using this.
 */
#include "core/instance_role.h"

#include <asio/post.hpp>

#include "core/stack.h"
#include "interfaces/local_interface.h"
#include "interfaces/stack_interfaces.h"
#include "rns/identity_file.h"
#include "rns/log.h"
#include "rpc/instance_status.h"
#include "rpc/shared_instance_client.h"
#include "transport/probe_responder.h"

namespace RNS::core {

namespace {

// as RNS/Transport.py, Transport.start: every stack keeps an identity in storage, and the
// shared instance's RPC key derives from it, so all programs using the directory agree on the
// key. Non-transport nodes still show a fresh transport identity on every start; transport
// nodes (and static_transport_identity) show the stored one. A damaged file is kept aside
// rather than overwritten, and an unreadable one stops the start.
Identity stored_transport_identity(const ConfigPaths& paths) {
  return load_or_create_storage_identity(paths.storagepath / "transport_identity",
                                         [](const std::string& warning) { log(warning, LOG_WARNING); });
}

SharedInstanceAddress shared_instance_address(const ReticulumConfig& config) {
  SharedInstanceAddress address;
  address.port = config.shared_instance_port;
  // The port is always copied; a socket name is set only for non-TCP instance types.
  if (config.shared_instance_type != ReticulumConfig::SharedInstanceType::Tcp) address.socket_name = config.instance_name;
  return address;
}

}  // namespace

InstanceRole::InstanceRole(const std::shared_ptr<Stack>& stack, Settings settings)
    : stack_(stack), core_(*stack), settings_(std::move(settings)) {}

InstanceRole::~InstanceRole() = default;

bool InstanceRole::transport_enabled() const {
  // An explicit enable_transport in the settings wins over the config file's value.
  return settings_.enable_transport.value_or(settings_.config.enable_transport);
}

Identity InstanceRole::transport_identity(const Identity& stored) const {
  // Without transport and without static_transport_identity, a newly constructed Identity is used
  // and the stored one is not shown.
  return transport_enabled() || settings_.config.static_transport_identity ? stored : Identity();
}

std::shared_ptr<LocalServerInterface> InstanceRole::bind_instance() const {
  // Any failure to bind is reported as nullptr. start() reads that as another instance holding the
  // address, and take_over() reads it as "not yet".
  try {
    return std::make_shared<LocalServerInterface>(core_.loop.context(), shared_instance_address(settings_.config));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<Interface> InstanceRole::attach_to_instance() {
  // The disappear and reappear events hold the stack weakly, so the attachment never keeps a
  // shut-down stack alive.
  auto weak = stack_;
  LocalClientInterface::Events events{
      [weak] {
        if (auto owner = weak.lock()) owner->transport->shared_connection_disappeared();
      },
      [weak] {
        if (auto owner = weak.lock()) owner->transport->shared_connection_reappeared();
      },
      [this] { ask_holder(); },
      [this] { return take_over(); }};
  LocalClientInterface::Timing timing{FIRST_RECONNECT_WAIT, RECONNECT_WAIT, REAPPEAR_DELAY};
  return std::make_shared<LocalClientInterface>(core_.loop.context(), shared_instance_address(settings_.config),
                                                std::move(events), timing);
}

double InstanceRole::add_config_interfaces(bool synchronous_start) {
  double startup_wait = 0;
  // Returns 0 when config interfaces are disabled; otherwise the longest startup_wait of the
  // interfaces added.
  if (!settings_.use_config_interfaces) return startup_wait;
  for (auto& interface : interfaces_from_config(settings_.config, core_.loop.context(), synchronous_start)) {
    core_.transport->add_interface(interface);
    startup_wait = std::max(startup_wait, interface->startup_wait());
  }
  return startup_wait;
}

void InstanceRole::serve_status(const Identity& stored) {
  const RpcEndpoint rpc_endpoint = RpcEndpoint::from(settings_.config, stored);
  core_.status = std::make_unique<rpc::InstanceStatus>(
      core_, core_.is_shared_instance ? std::optional<RpcEndpoint>(rpc_endpoint) : std::nullopt);
  if (core_.transport->transport_enabled() && settings_.config.respond_to_probes) {
    core_.probe_responder = std::make_unique<transport::ProbeResponder>(stack_.lock());
  }
}

double InstanceRole::start() {
  std::shared_ptr<Interface> local;
  // Binding is tried before attaching. Whoever binds first becomes the holder, and everyone else
  // connects to it.
  if (settings_.share_instance) {
    local = bind_instance();
    if (local) {
      core_.is_shared_instance = true;
    } else {
      try {
        local = attachment_ = attach_to_instance();
      } catch (const std::exception& connect_failure) {
        log("Local shared instance appears to be running, but it could not be connected", LOG_ERROR);
        log(std::string("The contained exception was: ") + connect_failure.what(), LOG_ERROR);
      }
    }
  }
  // Loaded after the local interface is settled. It is needed both for the transport identity and
  // for the RPC key.
  stored_identity_ = stored_transport_identity(settings_.paths);
  transport::TransportSettings transport_settings;
  // An attached program never routes; the instance it is attached to does.
  transport_settings.transport_enabled = !attachment_ && transport_enabled();
  transport_settings.use_implicit_proof = settings_.config.use_implicit_proof;
  core_.transport = std::make_unique<transport::TransportCore>(core_, transport_identity(*stored_identity_),
                                                               transport_settings);
  core_.transport->set_connection_watcher([this](Interface& interface) { core_.interface_connected(interface); });
  double startup_wait = 0;
  if (local) {
    log_lazy(LOG_DEBUG, [&] {
      return std::string(attachment_ ? "Connected to locally available Reticulum instance via: "
                                     : "Started shared instance interface: ") +
             local->to_string();
    });
    core_.transport->add_interface(local);
  }
  // An attached program brings up no config interfaces, since its traffic goes through the
  // instance.
  if (!attachment_) startup_wait = add_config_interfaces(true);
  // Interfaces are added before transport->start(). Storage starts after the transport it reads
  // from.
  core_.transport->start();
  core_.storage = std::make_unique<StackStorage>(core_);
  core_.storage->start();
  if (attachment_) {
    core_.set_instance_client(std::make_shared<rpc::SharedInstanceClient>(RpcEndpoint::from(settings_.config, *stored_identity_)));
  } else {
    serve_status(*stored_identity_);
  }
  return startup_wait;
}

void InstanceRole::ask_holder() {
  // Reset first, so a take_over() that arrives before the answer treats the holder as a node and
  // waits.
  held_by_program_->store(false);
  auto client = core_.instance_client();
  if (!client) {
    // The first connection is made before the client exists; start() asks once it does.
    asio::post(core_.loop.context(), [this, weak = stack_] {
      // Retries only while the stack lives, the stack is still attached, and the client has
      // appeared.
      if (weak.lock() && attachment_ && core_.instance_client()) ask_holder();
    });
    return;
  }
  // The lambda holds the client and the atomic by shared_ptr, so the answer can land even after
  // the role is gone.
  core_.callbacks->submit([client, answer = held_by_program_] { answer->store(client->held_by_program()); });
}

bool InstanceRole::take_over() {
  // A node always tries to take over. A program tries only if the instance it lost was held by a
  // program.
  if (!settings_.node && !held_by_program_->load()) return false;
  auto listener = bind_instance();
  if (!listener) return false;
  // The attachment is in the middle of its own callback: it is let go once that returned.
  asio::post(core_.loop.context(), [this, weak = stack_, listener] {
    // Skipped if the stack was destroyed or shut down between the event and this task.
    if (weak.lock() && core_.running()) complete_takeover(listener);
  });
  return true;
}

void InstanceRole::complete_takeover(std::shared_ptr<LocalServerInterface> listener) {
  auto& transport = *core_.transport;
  // The attachment is removed and the instance client cleared before the transport assumes the
  // holder's role. transport_enabled() is now no longer forced off by the attachment.
  if (attachment_) transport.remove_interface(*attachment_);
  attachment_.reset();
  core_.set_instance_client(nullptr);
  transport::TransportSettings transport_settings;
  transport_settings.transport_enabled = transport_enabled();
  transport_settings.use_implicit_proof = settings_.config.use_implicit_proof;
  transport.assume_instance_role(transport_identity(*stored_identity_), transport_settings);
  core_.is_shared_instance = true;
  transport.add_interface(listener);
  // Worth a warning: the machine's way to the network now lives and dies with this program.
  log("The program that held the shared instance " + listener->to_string() + " went away; this one holds it now",
      LOG_WARNING);
  try {
    // Started asynchronously here. A failure is logged, so the takeover still completes with
    // status and transport tables.
    add_config_interfaces(false);
  } catch (const std::exception& error) {
    log(std::string("Could not bring up the config's interfaces: ") + error.what(), LOG_ERROR);
  }
  serve_status(*stored_identity_);
  core_.storage->load_transport_tables();
}

}  // namespace RNS::core
