#include "io/link_byte_stream.h"

#include "reticulum/resource_bodies.h"

namespace meshlark::io {

// The stack's consumer of the link's stream, passing each delivery to the stream's receiver.
class LinkByteStream::Consumer final : public reticulum::StreamConsumer {
 public:
  explicit Consumer(std::shared_ptr<StreamReceiver> receiver) : _receiver(std::move(receiver)) {}
  std::size_t on_stream_data(reticulum::ByteView data) override { return _receiver->on_bytes(data); }
  void on_stream_end(bool eof_seen) override { _receiver->on_end(eof_seen); }

 private:
  const std::shared_ptr<StreamReceiver> _receiver;
};

void LinkByteStream::start(std::shared_ptr<StreamReceiver> receiver) {
  const reticulum::Channel channel = _link.get_channel();
  _writer = reticulum::create_writer(channel);
  _tap = reticulum::attach_consumer(channel, std::make_shared<Consumer>(std::move(receiver)));
}

void LinkByteStream::close_when_delivered(double timeout) noexcept {
  try {
    reticulum::teardown_when_delivered(_link, timeout);
  } catch (const std::exception&) {
    // The stack is already gone, and the link with it.
  }
}

void LinkByteStream::close() noexcept {
  try {
    _link.teardown();
  } catch (const std::exception&) {
    // The stack is already gone, and the link with it.
  }
}

bool LinkByteStream::send_resource(ReadableBuffer data) {
  return reticulum::send_resource(_link, data) == reticulum::ResourceOutcome::delivered;
}

}  // namespace meshlark::io
