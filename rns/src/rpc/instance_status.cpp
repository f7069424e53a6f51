/*
 * Keeps a stack's status answers current and optionally serves them to local programs. Traffic is
 * sampled once on construction and then every SAMPLE_INTERVAL by a self-rearming timer. When an
 * endpoint is given, an RpcServer forwards each call to answers_.answer on the same io_context.
 */
#include "rpc/instance_status.h"

#include "core/stack.h"
#include "rns/log.h"

namespace RNS::rpc {

InstanceStatus::InstanceStatus(core::Stack& stack, const std::optional<RpcEndpoint>& serve_at)
    : answers_(stack), timer_(stack.loop.context()) {
  answers_.sample_traffic();
  schedule_sample();
  if (!serve_at) return;
  try {
    server_ = std::make_unique<RpcServer>(stack.loop.context(), *serve_at,
                                          [this](const MsgpackValue& call) { return answers_.answer(call); });
    log_lazy(LOG_DEBUG, [&] { return "Serving RPC calls from local programs at " + serve_at->display(); });
  } catch (const std::exception& error) {
    log(std::string("The shared instance cannot answer local programs' RPC calls: ") + error.what(), LOG_ERROR);
  }
}

InstanceStatus::~InstanceStatus() {
  *alive_ = false;
  timer_.cancel();
}

void InstanceStatus::schedule_sample() {
  timer_.expires_after(SAMPLE_INTERVAL);
  // The handler holds its own copy of alive_. A completion that runs after the destructor
  // therefore sees false, and neither touches answers_ nor re-arms the timer.
  timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (error || !*alive) return;
    answers_.sample_traffic();
    schedule_sample();
  });
}

}  // namespace RNS::rpc
