#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/io/bytes.h"
#include "rns/identity.h"
#include "rns/log.h"
#include "rns/reticulum.h"

// What a program needs of the Reticulum stack to use the library: starting one, its identities,
// log levels, paths and destination hashes. The operations server and client take from the stack
// are the library's own (reticulum/stack_operations.h).
namespace meshlark::reticulum {

using Stack = RNS::Reticulum;
using Identity = RNS::Identity;

inline constexpr int LOG_VERBOSE = RNS::LOG_VERBOSE;
inline constexpr int LOG_WARNING = RNS::LOG_WARNING;

// Starts a stack that becomes the process's default instance. `configdir` absent selects the
// stack's own search order.
std::unique_ptr<Stack> start_stack(std::optional<std::string> configdir, int loglevel);

// The given stack, or the default instance; InvalidStateError when no stack runs.
Stack& stack_or_default(Stack* stack);

// Whether the stack knows a path to a destination hash.
bool has_path(Stack& stack, ReadableBuffer destination_hash);
// Blocks; true when a path is known or became known within `timeout` seconds. Asks for it
// only when none is known, and again at growing intervals while it waits.
bool await_path(Stack& stack, ReadableBuffer destination_hash, double timeout);

// The hash of the server's destination for a port: "HTTP" with the port in decimal as its only
// aspect, for this identity.
Bytes http_destination_hash(const Identity& identity, int port);

// Hexadecimal text (either case, two digits per byte) as bytes; InvalidValueError otherwise.
Bytes bytes_from_hex(std::string_view text);
// Lower-case hexadecimal, two digits per byte.
std::string hex(ReadableBuffer data);

}  // namespace meshlark::reticulum
