/*
 * Public Link handle. The constructor checks the destination and opens the link's state on the
 * core thread. Every setter and action goes to the core through loop.call, so the state is only
 * changed there, while the getters read it directly.
 */
#include "rns/link.h"

#include <stdexcept>

#include "core/stack.h"
#include "destination_state.h"
#include "handle_access.h"
#include "link/link_state.h"
#include "resource/link_resources.h"
#include "rns/error.h"
#include "rpc/shared_instance_client.h"
#include "rns/channel.h"
#include "rns/destination.h"

namespace RNS {

namespace {

std::shared_ptr<LinkState> open_link(const Destination& destination, Link::Callback established,
                                     Link::Callback closed) {
  const auto& state = HandleAccess::state(destination);
  // Only SINGLE OUT destinations qualify, and these checks and require_running all come before any
  // key is made or packet sent.
  if (state->type != Destination::SINGLE) {
    throw InvalidArgumentError("Links can only be established to the \"single\" destination type");
  }
  if (state->direction != Destination::OUT) throw InvalidArgumentError("Links are opened to OUT destinations");
  state->stack->require_running("Link");
  LinkState::InitiatorKeys keys;  // made here, off the stack's core thread
  // Behind a shared instance only the instance knows the real first hop (as RNS/Link.py asks it).
  std::optional<double> first_hop_timeout;
  // When the shared instance gives no value, LinkState::open falls back to the local transport's
  // estimate for this destination.
  if (const auto& client = state->stack->shared_instance_client) {
    first_hop_timeout = client->first_hop_timeout(state->hash_bytes);
  }
  // On the core, open registers the link with the transport and sends the request; the returned
  // state is shared by this handle and the transport.
  return state->stack->loop.call([&] {
    return LinkState::open(state, std::move(keys), std::move(established), std::move(closed), first_hop_timeout);
  });
}

}  // namespace

Link::Link(const Destination& destination, Callback established_callback, Callback closed_callback)
    : state_(open_link(destination, std::move(established_callback), std::move(closed_callback))) {}

void Link::teardown() {
  // A closed link is left alone; otherwise a close packet is sent unless the link is still
  // pending.
  state_->stack().loop.call([&] { state_->teardown(); });
}

void Link::set_link_established_callback(Callback callback) {
  // Setting this on an initiator link that is already active posts the callback at once, so a late
  // setter still hears of the establishment.
  state_->stack().loop.call([&] { state_->set_established_callback(std::move(callback)); });
}

void Link::set_link_closed_callback(Callback callback) {
  // Likewise, a callback set on an already closed link is posted at once.
  state_->stack().loop.call([&] { state_->set_closed_callback(std::move(callback)); });
}

Channel Link::get_channel() {
  // The channel is created on first use, and later calls return the same one.
  return HandleAccess::channel(state_->stack().loop.call([&] { return state_->get_channel(); }));
}

void Link::set_resource_strategy(std::uint8_t strategy) {
  // Values above ACCEPT_ALL are refused before reaching the core.
  if (strategy > ACCEPT_ALL) throw InvalidArgumentError("Unsupported resource strategy");
  state_->stack().loop.call([&] { state_->resources().strategy = strategy; });
}

void Link::set_resource_callback(ResourceFilter callback) {
  state_->stack().loop.call([&] { state_->resources().filter = std::move(callback); });
}

void Link::set_resource_started_callback(Resource::Callback callback) {
  state_->stack().loop.call([&] { state_->resources().started_callback = std::move(callback); });
}

void Link::set_resource_concluded_callback(Resource::Callback callback) {
  state_->stack().loop.call([&] { state_->resources().concluded_callback = std::move(callback); });
}

// These read the state from the caller's thread without going to the core. rtt and teardown_reason
// are stored as negative values until set and then come back empty.
std::uint8_t Link::status() const { return state_->status(); }
std::optional<std::uint8_t> Link::teardown_reason() const { return state_->teardown_reason(); }
bool Link::initiator() const { return state_->is_initiator(); }
Bytes Link::link_id() const { return to_bytes(state_->link_id()); }
std::optional<double> Link::rtt() const { return state_->rtt(); }
std::size_t Link::mtu() const { return state_->mtu(); }
std::size_t Link::mdu() const { return state_->mdu(); }
std::string Link::to_string() const { return prettyhexrep(state_->link_id()); }

}  // namespace RNS
