#include "meshlark/reticulum/reticulum.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#include "meshlark/errors.h"
#include "reticulum/stack_operations.h"
#include "rns/destination.h"
#include "rns/transport.h"

namespace meshlark::reticulum {

std::unique_ptr<Stack> start_stack(std::optional<std::string> configdir, int loglevel) {
  return std::make_unique<Stack>(std::move(configdir), loglevel);
}

Stack& stack_or_default(Stack* stack) {
  if (stack != nullptr) return *stack;
  if (Stack* running = Stack::get_instance()) return *running;
  throw InvalidStateError("No Reticulum stack is running");
}

bool has_path(Stack& stack, ReadableBuffer destination_hash) {
  return RNS::Transport::has_path(stack, destination_hash);
}

namespace {

// A path request may be lost, and a reference shared instance answers only the last of the
// local programs that asked within one pass of its announce table (about a second), so the wait
// asks again: after about 1 s, then at waits 1.25 times longer each, up to the 15 s a transport
// node keeps a request it forwarded. Each wait is drawn from 75-125 % of its length, so programs
// started together spread over different passes; and one program never asks twice within 0.75 s,
// below the burst rate (3 a second) at which a reference node stops forwarding path requests.
constexpr double kFirstPathRetry = 1.0;
constexpr double kPathRetryGrowth = 1.25;
constexpr double kLongestPathRetry = RNS::Transport::PATH_REQUEST_TIMEOUT;

double jittered(double wait) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return wait * std::uniform_real_distribution<double>(0.75, 1.25)(generator);
}

}  // namespace

bool await_path(Stack& stack, ReadableBuffer destination_hash, double timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  // A slow first hop answers later than the first retry: asking again before then would only
  // add a request, and an announce, to the air.
  const double least_wait = RNS::Transport::path_request_round_trip(stack);
  double interval = kFirstPathRetry;
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return has_path(stack, destination_hash);
    // Asks only when no path is known, then waits for one.
    const double wait = std::max(jittered(interval), least_wait);
    if (RNS::Transport::await_path(stack, destination_hash, std::min(wait, left))) return true;
    interval = std::min(interval * kPathRetryGrowth, kLongestPathRetry);
  }
}

Bytes http_destination_hash(const Identity& identity, int port) {
  return Destination::hash(identity, std::string(app_name), {std::to_string(port)});
}

Bytes bytes_from_hex(std::string_view text) {
  try {
    return RNS::from_hex(text);
  } catch (const std::invalid_argument& error) {
    throw InvalidValueError("Invalid hexadecimal destination hash \"" + std::string(text) +
                            "\": " + error.what());
  }
}

std::string hex(ReadableBuffer data) { return RNS::hexrep(data); }

}  // namespace meshlark::reticulum
