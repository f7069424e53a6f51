#include "rns/reticulum.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/config_dir.h"
#include "core/stack.h"
#include "rns/error.h"
#include "rns/instance_control.h"
#include "rns/log.h"
#include "rpc/instance_status.h"
#include "rpc/shared_instance_client.h"

namespace RNS {

namespace {

std::mutex default_instance_mutex;
Reticulum* default_instance = nullptr;

}  // namespace

Reticulum::Reticulum(std::optional<std::string> configdir, std::optional<int> loglevel)
    : Reticulum(Options{std::move(configdir), loglevel}) {}

Reticulum::Reticulum(Options options)
    : stack_(std::make_shared<core::Stack>(options.callback_threads.value_or(core::CallbackPool::default_max_threads()))) {
  std::optional<std::filesystem::path> requested;
  if (options.configdir) requested = *options.configdir;
  ConfigDirectory directory = open_config_dir(requested);
  const ReticulumConfig& config = directory.config;
  set_loglevel(config.resolve_loglevel(options.loglevel, options.verbosity));
  set_log_timestamps(config.logtimestamps);
  if (directory.wrote_default_config) {
    log("Default config file created. Make any necessary changes in " + directory.paths.configdir.string() +
            "/config and restart Reticulum if needed.",
        LOG_NOTICE);
  }

  core::Stack& stack = *stack_;
  stack.configdir = directory.paths.configdir.string();
  stack.storagepath = directory.paths.storagepath.string();
  stack.share_instance = options.share_instance.value_or(config.share_instance);
  stack.node = options.node;
  stack.ratchets = std::make_unique<RatchetStore>(directory.paths.storagepath);
  core::InstanceRole::Settings role{directory.paths, config, stack.share_instance, options.enable_transport,
                                    options.use_config_interfaces, options.node};
  double startup_wait = 0;
  stack.loop.call([&] {
    stack.role = std::make_unique<core::InstanceRole>(stack_, std::move(role));
    startup_wait = stack.role->start();
  });
  // Interfaces that discover their peers get a moment to find them before the program sends
  // anything, as the reference's constructor waits for them.
  if (startup_wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(startup_wait));

  if (options.make_default) {
    std::lock_guard lock(default_instance_mutex);
    if (default_instance == nullptr) default_instance = this;
  }
}

Reticulum::~Reticulum() {
  {
    std::lock_guard lock(default_instance_mutex);
    if (default_instance == this) default_instance = nullptr;
  }
  stack_->shutdown();
}

Reticulum* Reticulum::get_instance() {
  std::lock_guard lock(default_instance_mutex);
  return default_instance;
}

Reticulum& Reticulum::instance() {
  Reticulum* found = get_instance();
  if (found == nullptr) throw StateError("No Reticulum stack is running; create an RNS::Reticulum first");
  return *found;
}

const std::string& Reticulum::configdir() const { return stack_->configdir; }
const std::string& Reticulum::storagepath() const { return stack_->storagepath; }

bool Reticulum::transport_enabled() const {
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
    if (!stack.status) throw StateError(std::string(operation) + ": the Reticulum stack has been shut down");
    return query(stack.status->answers());
  });
}

}  // namespace

MsgpackValue Reticulum::get_interface_stats() const {
  if (const auto client = stack_->instance_client()) return client->control().get_interface_stats();
  return ask_status(*stack_, "get_interface_stats", [](auto& answers) { return answers.interface_stats(); });
}

MsgpackValue Reticulum::get_path_table(std::optional<std::int64_t> max_hops) const {
  if (const auto client = stack_->instance_client()) return client->control().get_path_table(max_hops);
  return ask_status(*stack_, "get_path_table", [&](auto& answers) { return answers.path_table(max_hops); });
}

std::uint64_t Reticulum::get_link_count() const {
  if (const auto client = stack_->instance_client()) return client->control().get_link_count();
  stack_->require_running("get_link_count");
  return stack_->loop.call([&] { return stack_->transport->link_table_size(); });
}

double Reticulum::get_first_hop_timeout(ByteView destination_hash) const {
  if (destination_hash.size() != 16) throw InvalidArgumentError("A destination hash is 16 bytes");
  if (const auto client = stack_->instance_client()) return client->first_hop_timeout(destination_hash);
  stack_->require_running("get_first_hop_timeout");
  return stack_->loop.call([&] { return stack_->transport->first_hop_timeout(to_hash16(destination_hash)); });
}

std::shared_ptr<void> Reticulum::watch_interface_connections(InterfaceConnectedCallback connected) {
  auto watcher = std::make_shared<InterfaceConnectedCallback>(std::move(connected));
  stack_->require_running("watch_interface_connections");
  stack_->loop.call([&] { stack_->interface_watchers.push_back(watcher); });
  return watcher;
}

void Reticulum::add_interface(std::shared_ptr<Interface> interface) {
  stack_->require_running("add_interface");
  stack_->loop.call([&] { stack_->transport->add_interface(std::move(interface)); });
}

}  // namespace RNS
