#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "config/config_dir.h"
#include "rns/identity.h"
#include "rns/instance_control.h"
#include "rns/reticulum_config.h"

namespace RNS {
class Interface;
class LocalServerInterface;
struct SharedInstanceAddress;
}  // namespace RNS

namespace RNS::core {

class Stack;

// The stack's place among the machine's programs (as RNS/Reticulum.py,
// __start_local_interface): it holds the shared instance, is attached to the program or node
// that holds it, or runs on its own. An attached program takes the instance's place when the
// program that held it exits: it binds the instance's socket, brings up the config's interfaces
// and serves the others, which reconnect to it. It does not take a node's place (meshlark-node,
// or a stack that does not say it is a program, such as rnsd): it waits for the node to return.
// A node takes the place of any instance it was attached to. Core thread only, but for the
// holder's answer, which a callback thread sets.
class InstanceRole {
 public:
  struct Settings {
    ConfigPaths paths;
    ReticulumConfig config;
    bool share_instance = true;
    std::optional<bool> enable_transport;
    bool use_config_interfaces = true;
    bool node = false;
  };

  // A program attached to an instance tries to reconnect this soon after losing it, then this
  // often: a local connection is cheap to try, and the others are waiting.
  static constexpr double FIRST_RECONNECT_WAIT = 0.1;
  static constexpr double RECONNECT_WAIT = 1.0;
  // Its destinations are made known to the instance this long after reconnecting.
  static constexpr double REAPPEAR_DELAY = 0.5;

  InstanceRole(const std::shared_ptr<Stack>& stack, Settings settings);
  ~InstanceRole();

  // Takes the stack's place, builds its transport and interfaces and starts them. Returns how
  // long the caller should give the interfaces to find their peers.
  double start();

  bool node() const { return settings_.node; }

 private:
  std::shared_ptr<LocalServerInterface> bind_instance() const;
  std::shared_ptr<Interface> attach_to_instance();
  double add_config_interfaces(bool synchronous_start);
  void serve_status(const Identity& transport_identity);
  bool transport_enabled() const;
  Identity transport_identity(const Identity& stored) const;
  // Asks the instance just connected to whether a program holds it (on a callback thread).
  void ask_holder();
  bool take_over();
  void complete_takeover(std::shared_ptr<LocalServerInterface> listener);

  std::weak_ptr<Stack> stack_;
  Stack& core_;
  Settings settings_;
  std::optional<Identity> stored_identity_;
  std::shared_ptr<Interface> attachment_;  // the connection to the instance, while attached
  std::shared_ptr<std::atomic<bool>> held_by_program_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace RNS::core
