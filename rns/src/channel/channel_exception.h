#pragma once

#include <stdexcept>
#include <string>

#include "rns/error.h"

namespace RNS {

// The reference's ChannelException type codes (RNS/Channel.py, CEType), same values.
enum class CEType : int {
  ME_NO_MSG_TYPE = 0,
  ME_INVALID_MSG_TYPE = 1,
  ME_NOT_REGISTERED = 2,
  ME_LINK_NOT_READY = 3,
  ME_ALREADY_SENT = 4,
  ME_TOO_BIG = 5,
};

// A channel operation that the caller can act on: the window is full (ME_LINK_NOT_READY), a
// message does not fit (ME_TOO_BIG), a message type is not allowed (ME_INVALID_MSG_TYPE).
class ChannelException : public RuntimeError {
 public:
  ChannelException(CEType type, const std::string& message) : RuntimeError(message), type_(type) {}
  CEType type() const noexcept { return type_; }

 private:
  CEType type_;
};

}  // namespace RNS
