#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/steady_timer.hpp>

#include "rns/instance_control.h"
#include "rpc/instance_answers.h"
#include "rpc/rpc_server.h"

namespace RNS::core {
class Stack;
}

namespace RNS::rpc {

// The status a stack keeps about itself: the answers to status queries, with the traffic meter
// sampled every second, and on a shared instance the control socket that serves them to local
// programs. Lives on the core thread.
class InstanceStatus {
 public:
  static constexpr std::chrono::seconds SAMPLE_INTERVAL{1};

  // Serves the control socket at `serve_at` when given; a socket that cannot be bound is logged
  // and left out, and the stack runs on without it.
  InstanceStatus(core::Stack& stack, const std::optional<RpcEndpoint>& serve_at);
  ~InstanceStatus();
  InstanceStatus(const InstanceStatus&) = delete;
  InstanceStatus& operator=(const InstanceStatus&) = delete;

  InstanceAnswers& answers() { return answers_; }
  bool serving() const { return server_ != nullptr; }

 private:
  void schedule_sample();

  InstanceAnswers answers_;
  asio::steady_timer timer_;
  std::unique_ptr<RpcServer> server_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace RNS::rpc
