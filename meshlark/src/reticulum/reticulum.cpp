#include "meshlark/reticulum/reticulum.h"

#include <algorithm>
#include <limits>
#include <chrono>
#include <random>
#include <stdexcept>

#include "meshlark/errors.h"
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

std::optional<Identity> recall(Stack& stack, ReadableBuffer destination_hash) {
  return Identity::recall(stack, destination_hash);
}

Destination http_destination(Stack& stack, const Identity& identity, std::uint8_t direction,
                             int port) {
  return Destination(stack, identity, direction, Destination::SINGLE, std::string(app_name),
                     {std::to_string(port)});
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

// ---------------------------------------------------------------------------------------------

std::shared_ptr<StreamTap> attach_consumer(const Channel& channel, std::shared_ptr<StreamConsumer> consumer) {
  return RNS::Buffer::attach_consumer(stream_id, channel, std::move(consumer));
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ChannelWriter> create_writer(const Channel& channel) {
  return std::make_shared<ChannelWriter>(RNS::Buffer::create_writer(stream_id, channel));
}

namespace {

// The stack's writer fails a write once its link closed (or when the link cannot carry stream
// data); to the HTTP layer that is the transport failing under the message.
template <typename Operation>
auto on_link(Operation operation) {
  try {
    return operation();
  } catch (const RNS::RuntimeError& error) {
    throw LinkClosedError(error.what());
  }
}

}  // namespace

std::size_t ChannelWriter::write(ReadableBuffer data) {
  _taken += data.size();
  return on_link([&] { return _raw->write(data); });
}

void ChannelWriter::flush() {
  if (!_flushes_held) on_link([this] { _raw->flush(); });
}

void ChannelWriter::close() { _raw->close(); }

void ChannelWriter::hold_flushes(bool held) { _flushes_held = held; }

SilenceClock silence_clock(const Channel& channel) {
  return [channel] {
    try {
      return channel.silence();
    } catch (const std::exception&) {
      return std::numeric_limits<double>::infinity();
    }
  };
}

void teardown_when_delivered(Link& link, double timeout) {
  const Channel channel = link.get_channel();
  // wait_idle returns at once for a channel that shut down: nothing is left to wait for then.
  (void)wait_through_silence(
      [&](std::optional<double> seconds) { return channel.wait_idle(seconds) || link.status() == Link::CLOSED; },
      timeout, silence_clock(channel));
  link.teardown();
}

namespace {

// Runs `send` with the writer's flushes held (for a message whose body is known whole), then
// ends the message as `after` says.
template <typename Send>
void write_whole(ChannelWriter& writer, bool streamed, AfterMessage after, Send send) {
  writer.hold_flushes(!streamed);
  {
    struct Release {
      ChannelWriter& writer;
      ~Release() { writer.hold_flushes(false); }
    } release{writer};
    send();
  }
  switch (after) {
    case AfterMessage::end_of_stream:
      writer.close();
      break;
    case AfterMessage::more:
      writer.flush();
      break;
    case AfterMessage::held:
      break;
  }
}

}  // namespace

void write_message(ChannelWriter& writer, HttpSendTo& message, AfterMessage after) {
  const bool streamed = std::holds_alternative<std::shared_ptr<Reader>>(message.body());
  write_whole(writer, streamed, after, [&] { message.sendto(writer); });
}

void write_head(ChannelWriter& writer, HttpSendTo& message, AfterMessage after) {
  write_whole(writer, false, after, [&] { message.send_head(writer); });
}

}  // namespace meshlark::reticulum
