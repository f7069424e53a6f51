#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "rns/buffer.h"
#include "rns/channel.h"

namespace testing_support {

// Reads stream 0 of a link's channel for a scripted peer. The ready function is called on the
// link's callback thread with the number of bytes readable at that moment, and once with 0 at
// the end of the stream (the peer's EOF, or the link closed). It is never called before
// `create_reader` has returned, and the stack holds the reader only weakly: whoever created it
// keeps it alive for as long as the stream should be read. Thread-safe.
class ChannelReader : public std::enable_shared_from_this<ChannelReader> {
 public:
  using ReadyFunction = std::function<void(std::size_t ready, ChannelReader& reader)>;

  // Up to `size` bytes, without blocking; empty when nothing is buffered or once closed.
  RNS::Bytes read(std::size_t size);
  // Stops reading: no more ready calls, and the ready function is released.
  void close();

  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

 private:
  friend std::shared_ptr<ChannelReader> create_reader(const RNS::Channel& channel, ReadyFunction on_ready);
  explicit ChannelReader(ReadyFunction on_ready)
      : _on_ready(std::make_shared<const ReadyFunction>(std::move(on_ready))) {}
  void _deliver(std::size_t ready);

  std::mutex _mutex;
  std::condition_variable _opened;
  std::shared_ptr<RNS::RawChannelReader> _raw;  // set once create_reader has it
  bool _closed = false;
  // Shared with a ready call in progress, so that close() from another thread cannot destroy
  // the function while it runs.
  std::shared_ptr<const ReadyFunction> _on_ready;
};

std::shared_ptr<ChannelReader> create_reader(const RNS::Channel& channel, ChannelReader::ReadyFunction on_ready);

}  // namespace testing_support
