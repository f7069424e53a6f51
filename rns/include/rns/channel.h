#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace RNS {

class ChannelState;
class HandleAccess;

// The reliable, ordered message stream riding on one link (one per link end). A handle: copies
// share one channel. Programs use it through Buffer readers and writers.
class Channel {
 public:
  // Largest message payload one envelope carries on this link.
  std::size_t mdu() const;
  bool is_ready_to_send() const;
  // Waits until every message sent so far was delivered (proven by the peer), the channel shut
  // down, or the time-out passed; true when everything was delivered. Programs call it before
  // tearing a link down so that nothing still in flight is lost.
  bool wait_idle(std::optional<double> timeout_seconds = std::nullopt) const;
  // Seconds the channel has been silent beyond what a working link explains: 0 while anything
  // sent waits for its proof or is queued to be sent; else the time since the last message
  // arrived or the last proof came, less the silence a peer leaves while it retransmits a lost
  // message twice (two retransmission timeouts at the link's round trip: a fraction of a second
  // on a fast link, tens of seconds on a slow radio). Time limits that must measure a stalled
  // peer rather than work in flight read it. Any thread; at once on the core thread.
  double silence() const;

  bool operator==(const Channel& other) const { return state_ == other.state_; }

 private:
  friend class HandleAccess;
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

  std::shared_ptr<ChannelState> state_;
};

}  // namespace RNS
