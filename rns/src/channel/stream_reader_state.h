#pragma once

#include <cstdint>
#include <memory>

#include "channel/stream_subscriber.h"
#include "rns/buffer.h"

namespace RNS {

class ChannelState;
class StreamReader;

// The public reader's state: a core-thread StreamReader plus the ordered, coalesced ready
// notifications that run on the link's callback thread.
class StreamReaderState final : public StreamSubscriber, public std::enable_shared_from_this<StreamReaderState> {
 public:
  StreamReaderState(std::shared_ptr<ChannelState> channel, std::uint16_t stream_id,
                    RawChannelReader::ReadyCallback callback);

  // Core thread: the reader's side of RawChannelReader.
  Bytes read(std::size_t size);
  std::size_t available() const;
  bool at_end() const;
  void close();

  // StreamSubscriber, core thread.
  void attach(StreamReader& reader) override;
  void notify() override;  // data or the end may be readable: schedule one ready call
  void stream_gone() override;

  const std::shared_ptr<ChannelState> channel;

 private:
  void deliver_ready();  // on the link's callback thread

  RawChannelReader::ReadyCallback callback_;
  // Core thread.
  StreamReader* reader_ = nullptr;
  bool attached_ = false;
  bool closed_ = false;
  bool gone_ = false;
  bool notify_pending_ = false;
  bool end_reported_ = false;
};

}  // namespace RNS
