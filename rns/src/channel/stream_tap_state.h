#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>

#include "channel/stream_subscriber.h"
#include "rns/buffer.h"

namespace RNS {

class ChannelState;

// A StreamConsumer's place on a channel: offers the stream's bytes to the consumer on the core
// thread as they arrive, straight from the stream reader's buffer. What the consumer refuses
// stays there (and then in the channel's ring, so the peer sees a full window) until resume().
class StreamTapState final : public StreamSubscriber, public std::enable_shared_from_this<StreamTapState> {
 public:
  StreamTapState(std::shared_ptr<ChannelState> channel, std::uint16_t stream_id,
                 std::shared_ptr<StreamConsumer> consumer);

  // StreamSubscriber, core thread.
  void attach(StreamReader& reader) override;
  void notify() override { offer(); }
  void stream_gone() override;

  // Core thread.
  void resume();
  void close();
  bool is_closed() const { return closed_; }
  // A timer whose wait works for this tap: cancelled when the tap closes, so that a pending
  // wait, which holds the tap and its work, never outlives the stream (on a stopped loop it
  // would hold the link, and with it the stack that owns the loop, for good).
  void track(const std::shared_ptr<asio::steady_timer>& timer);

  const std::shared_ptr<ChannelState> channel;

 private:
  void offer();
  void end();

  std::shared_ptr<StreamConsumer> consumer_;  // released at the end or on close
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
  StreamReader* reader_ = nullptr;
  bool paused_ = false;
  bool gone_ = false;
  bool closed_ = false;
  bool offering_ = false;
  bool offer_again_ = false;
};

}  // namespace RNS
