#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace RNS {

class ChannelState;

// The reliable, ordered message stream riding on one link (one per link end). A handle: copies
// share one channel. Programs use it through Buffer readers and writers.
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

  // Largest message payload one envelope carries on this link.
  std::size_t mdu() const;
  bool is_ready_to_send() const;

  const std::shared_ptr<ChannelState>& state() const { return state_; }
  bool operator==(const Channel& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<ChannelState> state_;
};

}  // namespace RNS
