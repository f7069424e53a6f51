#pragma once

#include <memory>
#include <utility>

#include "rns/buffer.h"
#include "rns/channel.h"
#include "rns/destination.h"
#include "rns/link.h"
#include "rns/resource.h"
#include "rns/reticulum.h"

namespace RNS {

// The stack's own way into its public handles: the state behind a Reticulum, Destination, Link
// or Channel, and handles made from state. The public classes keep both private with this class
// as their one friend; only the stack's sources (and its tests) include this header.
class HandleAccess {
 public:
  static const std::shared_ptr<core::Stack>& stack(const Reticulum& reticulum) { return reticulum.stack_; }
  static const std::shared_ptr<DestinationState>& state(const Destination& destination) {
    return destination.state_;
  }
  static const std::shared_ptr<LinkState>& state(const Link& link) { return link.state_; }
  static const std::shared_ptr<ChannelState>& state(const Channel& channel) { return channel.state_; }

  static Link link(std::shared_ptr<LinkState> state) { return Link(std::move(state)); }
  static Channel channel(std::shared_ptr<ChannelState> state) { return Channel(std::move(state)); }
  static Resource resource(std::shared_ptr<ResourceState> state) { return Resource(std::move(state)); }
  // A reader, writer or tap over its state.
  template <class Handle, class State>
  static std::shared_ptr<Handle> shared(std::shared_ptr<State> state) {
    return std::shared_ptr<Handle>(new Handle(std::move(state)));
  }
};

}  // namespace RNS
