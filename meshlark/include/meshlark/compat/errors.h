#pragma once

#include <stdexcept>
#include <string>

// The library's failures. Each kind derives from the std exception closest to its role, so
// callers may catch either the precise kind or the std family.
namespace meshlark {

// A value that cannot be used as given (bad argument, malformed input).
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Bytes that are not valid in the text's character set.
class TextDecodingError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Text that cannot be written in the wire's character set.
class TextEncodingError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// An operation that the object's current state does not allow.
class InvalidStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An operation a base class leaves to its derived classes.
class NotImplementedError : public std::logic_error {
 public:
  NotImplementedError() : std::logic_error("") {}
  using std::logic_error::logic_error;
};

// An index or a lookup that has nothing to return.
class OutOfRangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A failure of the environment rather than of the caller.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait that ran out of its time limit.
class TimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A failure of the link beneath a message: no path to the peer, no link, or a peer that went
// silent. The client's exception type; message streams that read from a link raise it too.
class TransportError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace meshlark
