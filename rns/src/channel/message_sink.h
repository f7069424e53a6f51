#pragma once

#include "rns/bytes.h"

namespace RNS {

// The outcome of handing one message to its consumer.
enum class Delivery {
  Taken,     // consumed; the channel moves on to the next sequence
  Refused,   // consumer full: the channel keeps the message and pauses until resume()
  Rejected,  // malformed for this message type
};

// Consumer of one channel message type (registered with ChannelEngine::register_message_type).
class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // Whether payload is well-formed and may be kept for later delivery. Asked before an
  // envelope is kept (and so proven); a payload that passes must not be Rejected later.
  virtual bool accepts(ByteView payload) = 0;
  // Hands over one message, in sequence order.
  virtual Delivery deliver(ByteView payload) = 0;
};

}  // namespace RNS
