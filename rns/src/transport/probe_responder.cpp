/*
 * Owns the transport instance's probe destination and the timer that announces it. The constructor
 * registers the destination and arms the first announce. Each firing announces and then re-arms
 * the timer at ANNOUNCE_INTERVAL, until the destructor clears the shared alive flag and cancels
 * the timer.
 */
#include "transport/probe_responder.h"

#include <chrono>

#include "core/stack.h"
#include "destination_state.h"
#include "rns/log.h"

namespace RNS::transport {

ProbeResponder::ProbeResponder(const std::shared_ptr<core::Stack>& stack)
    : destination_(std::make_shared<DestinationState>(stack, stack->transport->identity(), DestinationState::IN,
                                                      DestinationState::SINGLE, "rnstransport",
                                                      std::vector<std::string>{"probe"})),
      timer_(stack->loop.context()) {
  destination_->accepts_links = false;
  destination_->proof_strategy = DestinationState::PROVE_ALL;
  stack->transport->register_destination(destination_);
  log("Transport Instance will respond to probe requests on " + destination_->to_string(), LOG_NOTICE);
  schedule_announce(FIRST_ANNOUNCE_DELAY);
}

ProbeResponder::~ProbeResponder() {
  *alive_ = false;
  timer_.cancel();
}

const Bytes& ProbeResponder::hash() const { return destination_->hash_bytes; }

void ProbeResponder::schedule_announce(double delay) {
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(delay)));
  // The handler holds its own copy of alive_, so the check still works after `this` is gone.
  timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (error || !*alive) return;
    destination_->stack->transport->announce(*destination_, std::nullopt);
    schedule_announce(ANNOUNCE_INTERVAL);
  });
}

}  // namespace RNS::transport
