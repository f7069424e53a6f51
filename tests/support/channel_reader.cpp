#include "support/channel_reader.h"

namespace testing_support {

std::shared_ptr<ChannelReader> create_reader(const RNS::Channel& channel, ChannelReader::ReadyFunction on_ready) {
  std::shared_ptr<ChannelReader> reader(new ChannelReader(std::move(on_ready)));
  // Weak, so that the reader and its ready function do not keep each other alive through the
  // stack: the stack's state holds this function until the link's channel goes away.
  auto raw = RNS::Buffer::create_reader(0, channel, [weak = std::weak_ptr(reader)](std::size_t ready) {
    if (auto target = weak.lock()) target->_deliver(ready);
  });
  {
    std::lock_guard lock(reader->_mutex);
    reader->_raw = std::move(raw);
  }
  reader->_opened.notify_all();
  return reader;
}

void ChannelReader::_deliver(std::size_t ready) {
  std::shared_ptr<const ReadyFunction> on_ready;
  {
    // A ready call can come as soon as the stack has the reader, before create_reader stored it.
    std::unique_lock lock(_mutex);
    _opened.wait(lock, [this] { return _raw != nullptr; });
    if (_closed) return;
    on_ready = _on_ready;
  }
  (*on_ready)(ready, *this);
}

RNS::Bytes ChannelReader::read(std::size_t size) {
  std::shared_ptr<RNS::RawChannelReader> raw;
  {
    std::lock_guard lock(_mutex);
    if (_closed || !_raw) return {};
    raw = _raw;
  }
  return raw->read(size);
}

void ChannelReader::close() {
  std::shared_ptr<RNS::RawChannelReader> raw;
  std::shared_ptr<const ReadyFunction> released;
  {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    raw = _raw;
    released = std::move(_on_ready);
  }
  if (raw) raw->close();
}

}  // namespace testing_support
