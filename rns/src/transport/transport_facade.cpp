/*
 * Public static Transport calls that reach a running stack's TransportCore from outside its core
 * thread. Each one first checks that the destination hash is 16 bytes and that the stack is
 * running, then hands a lambda to the stack's loop with loop.call and returns what the lambda
 * returns. Overloads without a Reticulum argument use Reticulum::instance(). await_path is the one
 * call that also blocks the caller after its loop call. Announce handlers are wrapped in a handle
 * that the caller keeps in order to deregister them later.
 */
#include <stdexcept>

#include "core/stack.h"
#include "handle_access.h"
#include "rns/error.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace RNS {

// The handle shares ownership of the handler with the core's handler list, and deregistration
// passes this same pointer back.
struct Transport::AnnounceHandlerHandle {
  std::shared_ptr<transport::AnnounceHandler> handler;
};

namespace {

// require_running gets the operation name, so an error can say which call was refused.
core::Stack& running_stack(Reticulum& stack, const char* operation) {
  auto& core = *HandleAccess::stack(stack);
  core.require_running(operation);
  return core;
}

// A hash of any other length, for example a 32-byte packet hash, throws before any stack work
// happens.
Hash16 destination_key(ByteView destination_hash) {
  if (destination_hash.size() != 16) throw InvalidArgumentError("A destination hash is 16 bytes");
  return to_hash16(destination_hash);
}

}  // namespace

bool Transport::has_path(ByteView destination_hash) { return has_path(Reticulum::instance(), destination_hash); }

bool Transport::has_path(Reticulum& stack, ByteView destination_hash) {
  // The key is checked before the stack is, so a malformed hash throws even when the stack is
  // stopped.
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "has_path");
  return core.loop.call([&] { return core.transport->has_path(key); });
}

void Transport::request_path(ByteView destination_hash) { request_path(Reticulum::instance(), destination_hash); }

void Transport::request_path(Reticulum& stack, ByteView destination_hash) {
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "request_path");
  core.loop.call([&] { core.transport->request_path(key); });
}

bool Transport::await_path(ByteView destination_hash, std::optional<double> timeout) {
  return await_path(Reticulum::instance(), destination_hash, timeout);
}

// as RNS/Transport.py, Transport.await_path: one request, then wait (woken by the path, not polled)
bool Transport::await_path(Reticulum& stack, ByteView destination_hash, std::optional<double> timeout) {
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "await_path");
  // The check and the request run as one task on the loop, so a path that is already known never
  // sends a request.
  bool known = core.loop.call([&] {
    if (core.transport->has_path(key)) return true;
    core.transport->request_path(key);
    return false;
  });
  if (known) return true;
  // The wait runs on the calling thread, outside loop.call. wait_for_path queues its own loop
  // calls, so calling it from inside the loop would block the core thread that has to answer them.
  return core.transport->wait_for_path(key, timeout.value_or(PATH_REQUEST_TIMEOUT));
}

double Transport::path_request_round_trip(Reticulum& stack) {
  auto& core = running_stack(stack, "path_request_round_trip");
  return core.loop.call([&] { return core.transport->path_request_round_trip(); });
}

std::uint8_t Transport::hops_to(ByteView destination_hash) { return hops_to(Reticulum::instance(), destination_hash); }

std::uint8_t Transport::hops_to(Reticulum& stack, ByteView destination_hash) {
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "hops_to");
  return core.loop.call([&] { return core.transport->hops_to(key); });
}

std::optional<Bytes> Transport::next_hop(ByteView destination_hash) {
  return next_hop(Reticulum::instance(), destination_hash);
}

std::optional<Bytes> Transport::next_hop(Reticulum& stack, ByteView destination_hash) {
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "next_hop");
  auto hop = core.loop.call([&] { return core.transport->next_hop(key); });
  // nullopt means no path is known and the hash is not a local destination; otherwise the Hash16
  // is copied into Bytes.
  if (!hop) return std::nullopt;
  return to_bytes(*hop);
}

bool Transport::expire_path(ByteView destination_hash) { return expire_path(Reticulum::instance(), destination_hash); }

bool Transport::expire_path(Reticulum& stack, ByteView destination_hash) {
  auto key = destination_key(destination_hash);
  auto& core = running_stack(stack, "expire_path");
  return core.loop.call([&] { return core.transport->expire_path(key); });
}

std::shared_ptr<Transport::AnnounceHandlerHandle> Transport::register_announce_handler(
    Reticulum& stack, std::optional<std::string> aspect_filter, AnnounceCallback callback,
    bool receive_path_responses) {
  auto& core = running_stack(stack, "register_announce_handler");
  // The handler is built before anything is queued, and the lambda captures the handle by
  // reference, which is valid because loop.call returns the lambda's result.
  auto handle = std::make_shared<AnnounceHandlerHandle>();
  handle->handler = std::make_shared<transport::AnnounceHandler>(
      transport::AnnounceHandler{std::move(aspect_filter), receive_path_responses, std::move(callback)});
  core.loop.call([&] { core.transport->register_announce_handler(handle->handler); });
  return handle;
}

void Transport::deregister_announce_handler(Reticulum& stack, const std::shared_ptr<AnnounceHandlerHandle>& handle) {
  // A null handle does nothing. Unlike the other calls, this one does not require a running stack.
  if (!handle) return;
  auto& core = *HandleAccess::stack(stack);
  core.loop.call([&] { core.transport->deregister_announce_handler(handle->handler); });
}

}  // namespace RNS
