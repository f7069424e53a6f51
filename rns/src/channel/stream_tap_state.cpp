#include "channel/stream_tap_state.h"

#include <algorithm>
#include <utility>

#include "channel/channel_state.h"
#include "channel/stream_reader.h"
#include "core/stack.h"

namespace RNS {

StreamTapState::StreamTapState(std::shared_ptr<ChannelState> channel_in, std::uint16_t stream_id_in,
                               std::shared_ptr<StreamConsumer> consumer)
    : StreamSubscriber(stream_id_in), channel(std::move(channel_in)), consumer_(std::move(consumer)) {}

void StreamTapState::attach(StreamReader& reader) {
  reader_ = &reader;
  offer();
}

void StreamTapState::stream_gone() {
  gone_ = true;
  offer();
}

void StreamTapState::resume() {
  paused_ = false;
  offer();
}

// Offers what the reader holds until the consumer refuses some or nothing is left. Taking bytes
// makes room, which may let the channel deliver more from inside consume(); that nested call
// only asks this loop for another round.
void StreamTapState::offer() {
  channel->stack().loop.assert_core_thread();
  if (offering_) {
    offer_again_ = true;
    return;
  }
  offering_ = true;
  do {
    offer_again_ = false;
    if (closed_ || paused_ || !consumer_) break;
    if (reader_ == nullptr) {
      if (gone_) end();  // the link closed before this tap had the stream
      break;
    }
    const ByteView data = reader_->peek();
    if (data.empty()) {
      if (gone_ || reader_->at_end()) end();
      break;
    }
    const auto consumer = consumer_;  // close() from inside the call must not destroy it
    const std::size_t taken = std::min(consumer->on_stream_data(data), data.size());
    if (closed_) break;
    if (taken < data.size()) paused_ = true;
    reader_->consume(taken);
    if (!paused_) offer_again_ = true;
  } while (offer_again_);
  offering_ = false;
}

void StreamTapState::end() {
  auto consumer = std::move(consumer_);
  consumer->on_stream_end(reader_ != nullptr && reader_->eof());
  // The stream is over: free its slot once the delivery that ended it has returned.
  channel->stack().loop.post([self = shared_from_this()] { self->close(); });
}

void StreamTapState::track(const std::shared_ptr<asio::steady_timer>& timer) {
  channel->stack().loop.assert_core_thread();
  if (closed_) {
    timer->cancel();
    return;
  }
  std::erase_if(timers_, [](const auto& held) { return held.expired(); });
  timers_.push_back(timer);
}

void StreamTapState::close() {
  channel->stack().loop.assert_core_thread();
  if (closed_) return;
  closed_ = true;
  consumer_.reset();
  for (const auto& held : std::exchange(timers_, {})) {
    if (auto timer = held.lock()) timer->cancel();
  }
  if (gone_) return;
  if (offering_) {
    // Inside a delivery, which is still using the reader: detach once it has returned.
    channel->stack().loop.post([self = shared_from_this()] { self->channel->close_reader(self); });
    return;
  }
  channel->close_reader(shared_from_this());
  reader_ = nullptr;
}

}  // namespace RNS
