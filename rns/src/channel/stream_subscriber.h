#pragma once

#include <cstdint>

namespace RNS {

class StreamReader;

// The receiving end of one stream id on a channel, as the channel sees it: a blocking reader's
// state or a core-thread consumer's tap. Every call comes on the stack's core thread.
class StreamSubscriber {
 public:
  explicit StreamSubscriber(std::uint16_t stream_id_in) : stream_id(stream_id_in) {}
  virtual ~StreamSubscriber() = default;

  // The channel hands over the stream's reader; it stays valid until close or stream_gone.
  virtual void attach(StreamReader& reader) = 0;
  // Data or the end of the stream may be readable (called inside channel delivery).
  virtual void notify() = 0;
  // The link closed: the stream ends after what the reader holds.
  virtual void stream_gone() = 0;

  const std::uint16_t stream_id;
};

}  // namespace RNS
