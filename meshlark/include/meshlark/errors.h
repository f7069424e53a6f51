#pragma once

#include <stdexcept>
#include <string>

#include "rns/error.h"

// The library's failures. `catch (const meshlark::Error&)` takes every exception the library
// throws on purpose; each kind is also the std exception closest to its role, so callers may
// catch the precise kind, the library's root or the std family. The Reticulum stack beneath has
// its own root, RNS::Error: what fails while a stack starts (its config directory or files) is
// the stack's error and reaches the caller as such.
namespace meshlark {

// The root; not a std::exception itself, for the reason RNS::ErrorRoot gives.
class Error : public RNS::ErrorRoot<Error> {};

template <class Std>
using RootedError = RNS::RootedError<Error, Std>;

// A value that cannot be used as given (bad argument, malformed input).
class InvalidValueError : public RootedError<std::invalid_argument> {
 public:
  using RootedError::RootedError;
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
class InvalidStateError : public RootedError<std::logic_error> {
 public:
  using RootedError::RootedError;
};

// An operation a base class leaves to its derived classes.
class NotImplementedError : public RootedError<std::logic_error> {
 public:
  NotImplementedError() : RootedError("") {}
  using RootedError::RootedError;
};

// An index or a lookup that has nothing to return.
class OutOfRangeError : public RootedError<std::out_of_range> {
 public:
  using RootedError::RootedError;
};

// A failure of the environment rather than of the caller.
class RuntimeError : public RootedError<std::runtime_error> {
 public:
  using RootedError::RootedError;
};

// A wait that ran out of its time limit.
class TimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A failure of the link beneath a message: no path to the peer, no link, a link that closed, or
// a peer that went silent. The client's exception type; message streams that read from a link
// raise it too. Each way it fails has its own type below, so a caller can tell them apart.
class TransportError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// No path to the server's destination became known within the connect time-out.
class PathNotFoundError : public TransportError {
 public:
  using TransportError::TransportError;
};

// A path is known but the server's identity cannot be recalled from its announce.
class IdentityNotRecalledError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The destination hash is not the recalled server's destination for the port asked for.
class DestinationMismatchError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The link to the server did not come up within the connect time-out.
class ConnectTimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

// A request was sent with no link held.
class NotConnectedError : public TransportError {
 public:
  using TransportError::TransportError;
};

// A message stream's wait ran out: for its head (the request time-out) or for body data (the
// read time-out).
class ReadTimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The link closed while a message was being written on it.
class LinkClosedError : public TransportError {
 public:
  using TransportError::TransportError;
};

}  // namespace meshlark
