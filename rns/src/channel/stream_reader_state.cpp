#include "channel/stream_reader_state.h"

#include <optional>

#include "channel/channel_state.h"
#include "channel/stream_reader.h"
#include "core/stack.h"

namespace RNS {

StreamReaderState::StreamReaderState(std::shared_ptr<ChannelState> channel_in, std::uint16_t stream_id_in,
                                     RawChannelReader::ReadyCallback callback)
    : StreamSubscriber(stream_id_in), channel(std::move(channel_in)), callback_(std::move(callback)) {}

void StreamReaderState::attach(StreamReader& reader) {
  reader_ = &reader;
  attached_ = true;
  notify();
}

// The link closed: what the reader holds can still be read, then the stream ends.
void StreamReaderState::stream_gone() {
  gone_ = true;
  notify();
}

void StreamReaderState::notify() {
  if (notify_pending_ || closed_ || end_reported_ || !callback_) return;
  notify_pending_ = true;
  // Ready calls for one reader run in order on its link's callback thread, never on the core.
  channel->queue()->post([self = shared_from_this()] { self->deliver_ready(); });
}

void StreamReaderState::deliver_ready() {
  // What is readable is learned on the core thread at the moment of the call, so the count is
  // never stale and 0 is reported once, after every byte was offered. The callback is let go
  // with the end: it usually holds its own reader, and that cycle must not outlive the stream.
  RawChannelReader::ReadyCallback callback;
  std::optional<std::size_t> ready = channel->stack().loop.call([&]() -> std::optional<std::size_t> {
    notify_pending_ = false;
    if (closed_ || end_reported_ || !callback_) return std::nullopt;
    std::size_t readable = available();
    if (readable > 0) {
      callback = callback_;
      return readable;
    }
    if (at_end()) {
      end_reported_ = true;
      callback = std::move(callback_);
      callback_ = nullptr;
      return 0;
    }
    return std::nullopt;
  });
  if (ready && callback) callback(*ready);
}

Bytes StreamReaderState::read(std::size_t size) {
  channel->stack().loop.assert_core_thread();
  if (reader_ == nullptr || closed_) return {};
  Bytes data = reader_->read(size).value_or(Bytes{});
  // The end may have arrived while these bytes were waiting; now it can be reported.
  if (at_end()) notify();
  return data;
}

std::size_t StreamReaderState::available() const { return reader_ != nullptr ? reader_->available() : 0; }

bool StreamReaderState::at_end() const {
  if (available() > 0) return false;
  return gone_ || (reader_ != nullptr && reader_->at_end());
}

void StreamReaderState::close() {
  channel->stack().loop.assert_core_thread();
  if (closed_) return;
  closed_ = true;
  callback_ = nullptr;
  if (!gone_) channel->close_reader(shared_from_this());
  reader_ = nullptr;
}

}  // namespace RNS
