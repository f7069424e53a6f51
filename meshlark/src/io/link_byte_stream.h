#pragma once

#include <memory>
#include <string>

#include "io/byte_stream.h"
#include "reticulum/stack_operations.h"

namespace meshlark::io {

// A ByteStream over stream 0 of a Reticulum link's channel: the bytes are delivered on the
// stack's core thread as they arrive (a refused rest waits in the stack, so the peer sees a
// full window), writes go through the channel's writer, and the stream's thread is the core.
class LinkByteStream final : public ByteStream {
 public:
  explicit LinkByteStream(reticulum::Link link) : _link(std::move(link)), _name(_link.to_string()) {}

  // Opens the link's streams; fails as the stack does for a link that closed meanwhile. The
  // other operations are for after it returned.
  void start(std::shared_ptr<StreamReceiver> receiver) override;
  void resume() override { _tap->resume(); }
  void stop_reading() override { _tap->close(); }
  void post(std::function<void()> work) override { _tap->post(std::move(work)); }
  void post_after(double seconds, std::function<void()> work) override {
    _tap->post_after(seconds, std::move(work));
  }

  [[nodiscard]] StreamWriter& writer() override { return *_writer; }
  void close_when_delivered(double timeout) noexcept override;
  void close() noexcept override;
  [[nodiscard]] bool carries_resources() const noexcept override { return true; }
  bool send_resource(ReadableBuffer data) override;

  [[nodiscard]] std::string describe() const override { return _name; }
  [[nodiscard]] SilenceClock silence_clock() const override {
    reticulum::Link link = _link;  // a handle: the channel is reached through a copy
    return reticulum::silence_clock(link.get_channel());
  }

 private:
  class Consumer;

  reticulum::Link _link;
  const std::string _name;
  std::shared_ptr<reticulum::ChannelWriter> _writer;
  std::shared_ptr<reticulum::StreamTap> _tap;
};

}  // namespace meshlark::io
