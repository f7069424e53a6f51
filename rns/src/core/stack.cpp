#include "core/stack.h"

#include <stdexcept>
#include <string>

namespace RNS::core {

Stack::Stack(std::size_t callback_threads) : callbacks(std::make_shared<CallbackPool>(callback_threads)) {}

Stack::~Stack() { shutdown(); }

void Stack::shutdown() {
  if (!running_.exchange(false)) return;
  if (transport) loop.call([this] { transport->stop(); });
  loop.stop();
}

void Stack::require_running(const char* operation) const {
  if (!running()) throw std::logic_error(std::string(operation) + ": the Reticulum stack has been shut down");
}

}  // namespace RNS::core
