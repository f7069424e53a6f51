/*
 * Gives programs a handle for sending one resource over a link, while a ResourceState shared with
 * the link holds the transfer. The constructor checks the size first, then on the stack's event
 * loop builds an OutgoingResource from the link's id, MTU-derived part size and round trip, wraps
 * it in a ResourceState and passes it to the link's resource set to start. Cancelling and setting
 * the progress callback also go through the loop. The getters read the shared state directly.
 */
#include "rns/resource.h"

#include "core/stack.h"
#include "handle_access.h"
#include "link/link_state.h"
#include "resource/link_resources.h"
#include "rns/error.h"
#include "rns/link.h"

namespace RNS {

namespace {

std::shared_ptr<ResourceState> start_resource(ByteView data, const Link& link, Resource::Callback callback,
                                              bool auto_compress) {
  // The size limit is checked on the caller's thread, before any loop work, so oversized data
  // fails without touching the link.
  if (data.size() > Resource::MAX_EFFICIENT_SIZE) throw InvalidArgumentError("Resource data exceeds one segment");
  const auto& state = HandleAccess::state(link);
  state->stack().require_running("Resource");
  return state->stack().loop.call([&]() -> std::shared_ptr<ResourceState> {
    // The ACTIVE check is made inside the loop call, in the same call that starts the resource,
    // not before it.
    if (state->status() != Link::ACTIVE) throw StateError("Resources are sent on active links only");
    resource::OutgoingResource::Options options;
    options.link_id = to_bytes(state->link_id());
    options.part_size = resource::part_size_for_mtu(state->mtu());
    // A link without a measured round trip passes 0 seconds.
    options.link_rtt = state->rtt().value_or(0.0);
    options.auto_compress = auto_compress;
    std::optional<resource::OutgoingResource> outgoing;
    // A failed encryption gives empty bytes here rather than an exception.
    outgoing.emplace(data, options, [&](ByteView plaintext) { return state->encrypt(plaintext).value_or(Bytes{}); });
    // The second optional is passed empty; only the outgoing side is filled for a resource started
    // here.
    auto resource = std::make_shared<ResourceState>(state, std::move(outgoing), std::nullopt, std::move(callback));
    state->resources().start(resource);
    return resource;
  });
}

}  // namespace

Resource::Resource(ByteView data, const Link& link, Callback callback, bool auto_compress)
    : state_(start_resource(data, link, std::move(callback), auto_compress)) {}

void Resource::cancel() {
  state_->link->stack().loop.call([&] {
    // Nothing is cancelled once the link is CLOSED.
    if (state_->link->status() != Link::CLOSED) state_->link->resources().cancel(state_);
  });
}

void Resource::set_progress_callback(Callback callback) {
  state_->link->stack().loop.call([&] { state_->progress_callback = std::move(callback); });
}

std::uint8_t Resource::status() const { return state_->status(); }
bool Resource::initiator() const { return state_->initiator; }
Bytes Resource::hash() const { return state_->hash; }
double Resource::get_progress() const { return state_->progress(); }
std::size_t Resource::get_transfer_size() const { return state_->transfer_size; }
std::size_t Resource::get_data_size() const { return state_->data_size; }
std::size_t Resource::get_parts() const { return state_->parts; }
bool Resource::is_compressed() const { return state_->compressed; }
Bytes Resource::data() const { return state_->data(); }
Link Resource::link() const { return HandleAccess::link(state_->link); }

}  // namespace RNS
