/*
 * Looks up the identity behind a 16-byte destination hash: first among learned destinations, then,
 * while the stack runs, among the stack's own destinations. Each lookup has a form that uses the
 * process-wide Reticulum instance and one that takes a stack. A recall from learned destinations
 * also records that the entry was used, either through the shared instance client when one exists
 * or with a local wall-clock stamp.
 */
#include <stdexcept>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "destination_state.h"
#include "handle_access.h"
#include "rns/error.h"
#include "rns/identity.h"
#include "rns/reticulum.h"
#include "rpc/shared_instance_client.h"

namespace RNS {

namespace {

Hash16 destination_key(ByteView destination_hash) {
  // Any other length is rejected here, before to_hash16 sees it, so each public entry point throws
  // InvalidArgumentError on a wrong size.
  if (destination_hash.size() != 16) throw InvalidArgumentError("A destination hash is 16 bytes");
  return to_hash16(destination_hash);
}

}  // namespace

std::optional<Identity> Identity::recall(ByteView destination_hash) {
  return recall(Reticulum::instance(), destination_hash);
}

// as RNS/Identity.py, Identity.recall: learned identities first, then local destinations
std::optional<Identity> Identity::recall(Reticulum& stack, ByteView destination_hash) {
  Hash16 key = destination_key(destination_hash);
  auto& core = *HandleAccess::stack(stack);
  // A learned identity wins over a local destination with the same hash; the local search below
  // runs only on a miss.
  if (auto known = core.known_destinations.recall(key)) {
    // Whoever keeps the identities keeps those its programs use (as RNS/Identity.py, recall).
    if (const auto client = core.instance_client()) {
      client->used_destination_data(destination_hash);
    } else {
      // With no client, this process keeps the table itself and stamps the use with wall-clock
      // time.
      core.known_destinations.used(key, core::wall_clock_now());
    }
    return known;
  }
  // Local destinations are looked up only on a running stack; stopped, the result is empty.
  if (!core.running()) return std::nullopt;
  // The transport is read inside core.loop.call, and its result is returned to this thread.
  return core.loop.call([&]() -> std::optional<Identity> {
    auto local = core.transport->find_destination(key);
    if (!local || !local->identity) return std::nullopt;
    // The copy is built from the public key only, so a local destination's private key never
    // leaves through recall.
    return Identity::from_public_key(local->identity->get_public_key());
  });
}

std::optional<Bytes> Identity::recall_app_data(ByteView destination_hash) {
  return recall_app_data(Reticulum::instance(), destination_hash);
}

std::optional<Bytes> Identity::recall_app_data(Reticulum& stack, ByteView destination_hash) {
  Hash16 key = destination_key(destination_hash);
  auto& core = *HandleAccess::stack(stack);
  // Use is reported only for a learned destination and only to a client; unlike recall, nothing is
  // stamped locally.
  if (const auto client = core.instance_client(); client && core.known_destinations.knows(key)) {
    client->used_destination_data(destination_hash);
  }
  // App data comes from learned destinations alone; local destinations are never searched.
  return core.known_destinations.recall_app_data(key);
}

}  // namespace RNS
