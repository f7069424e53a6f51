#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "rns/instance_control.h"

namespace RNS::rpc {

// Our own control-socket question, which the reference never asks nor answers: who holds the
// instance, HELD_BY_PROGRAM or HELD_BY_NODE.
inline constexpr const char* INSTANCE_HOLDER = "instance_holder";
inline constexpr const char* HELD_BY_PROGRAM = "program";
inline constexpr const char* HELD_BY_NODE = "node";

// What a program attached to a shared instance asks the instance, where the reference's local
// programs ask it (RNS/Reticulum.py, get_first_hop_timeout and _used_destination_data), with
// their fallbacks. The first failure is logged; later ones are not, so an instance without a
// control socket costs one log line. Calls block the calling thread, never the core thread.
class SharedInstanceClient {
 public:
  static constexpr std::chrono::milliseconds TIMEOUT{2000};

  explicit SharedInstanceClient(RpcEndpoint endpoint);

  // The instance's first-hop timeout for the destination, which knows the real next hop; the
  // reference's default when the instance cannot tell.
  double first_hop_timeout(ByteView destination_hash) const;
  // Tells the instance a known destination was used, so it keeps its identity.
  void used_destination_data(ByteView destination_hash) const;
  // Whether an ordinary program of ours holds the instance, whose place its programs may take
  // when it exits; false for a node (meshlark-node), a reference instance (which does not know
  // the question) or no answer.
  bool held_by_program() const;

  const InstanceControl& control() const { return control_; }

 private:
  void failed(const std::string& while_doing, const RpcError& error) const;

  InstanceControl control_;
  mutable std::atomic<bool> failure_logged_{false};
};

}  // namespace RNS::rpc
