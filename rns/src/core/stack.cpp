#include "core/stack.h"

#include <stdexcept>
#include <string>

#include "rpc/instance_status.h"
#include "rpc/shared_instance_client.h"
#include "transport/probe_responder.h"

namespace RNS::core {

Stack::Stack() = default;

Stack::~Stack() { shutdown(); }

void Stack::shutdown() {
  if (!running_.exchange(false)) return;
  if (transport) {
    loop.call([this] {
      // The probe destination holds the stack; it must go before the stack can.
      status.reset();
      probe_responder.reset();
      transport->stop();
    });
  }
  loop.stop();
}

void Stack::require_running(const char* operation) const {
  if (!running()) throw std::logic_error(std::string(operation) + ": the Reticulum stack has been shut down");
}

}  // namespace RNS::core
