/*
 * Keeps a listener's connection limit and its accept pacing. admit reserves a slot on an atomic
 * counter that is shared through a shared_ptr. The returned handle gives the slot back when its
 * last copy goes. accept_next re-arms the accept either at once or through the retry timer. The
 * refusing_ and failing_ flags make each run of refusals or failures log only once, and they reset
 * on the next success.
 */
#include "interfaces/listener_gate.h"

#include <asio/error.hpp>

#include "rns/log.h"

namespace RNS {

ListenerGate::ListenerGate(asio::io_context& context, std::size_t max_connections)
    : slots_(std::make_shared<Slots>(max_connections)), retry_(context) {}

std::shared_ptr<void> ListenerGate::admit(const Interface& listener) {
  std::size_t taken = slots_->taken.load();
  // On failure, compare_exchange_weak reloads taken, so the limit is checked again against the
  // fresh count. Concurrent admits therefore never push the count past the limit.
  do {
    if (taken >= slots_->limit) {
      if (!refusing_) {
        log_lazy(LOG_WARNING, [&] {
          return listener.to_string() + " holds " + std::to_string(slots_->limit) +
                 " connections, its most; further connections are closed until one ends";
        });
      }
      refusing_ = true;
      return nullptr;
    }
  } while (!slots_->taken.compare_exchange_weak(taken, taken + 1));
  refusing_ = false;
  // The handle points at the Slots object but deletes nothing; its deleter only decrements. The
  // captured shared_ptr keeps the counter alive after the gate is gone.
  return std::shared_ptr<void>(slots_.get(), [slots = slots_](void*) { --slots->taken; });
}

void ListenerGate::accept_next(const std::error_code& accepted, const Interface& listener,
                               std::function<void()> accept) {
  // An aborted operation is treated like a success, so accept is called at once without a wait or
  // a log line.
  if (!accepted || accepted == asio::error::operation_aborted) {
    failing_ = false;
    accept();
    return;
  }
  if (!failing_) {
    log_lazy(LOG_ERROR, [&] {
      return "Accepting a connection on " + listener.to_string() + " failed: " + accepted.message() +
             "; trying again every " + std::to_string(ACCEPT_RETRY_WAIT.count()) + " ms";
    });
  }
  failing_ = true;
  retry_.expires_after(ACCEPT_RETRY_WAIT);
  retry_.async_wait([accept = std::move(accept)](const std::error_code& waited) {
    // A cancelled wait, as from stop, reports an error, so accept is not called.
    if (!waited) accept();
  });
}

void ListenerGate::stop() { retry_.cancel(); }

}  // namespace RNS
