#include "reticulum/stack_operations.h"

#include <limits>

#include "meshlark/errors.h"
#include "rns/transport.h"

namespace meshlark::reticulum {

std::optional<Identity> recall(Stack& stack, ReadableBuffer destination_hash) {
  return Identity::recall(stack, destination_hash);
}

Destination http_destination(Stack& stack, const Identity& identity, std::uint8_t direction,
                             int port) {
  return Destination(stack, identity, direction, Destination::SINGLE, std::string(app_name),
                     {std::to_string(port)});
}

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
void write_whole(io::StreamWriter& writer, bool streamed, AfterMessage after, Send send) {
  writer.hold_flushes(!streamed);
  {
    struct Release {
      io::StreamWriter& writer;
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

void write_message(io::StreamWriter& writer, HttpSendTo& message, AfterMessage after) {
  const bool streamed = std::holds_alternative<std::shared_ptr<Reader>>(message.body());
  write_whole(writer, streamed, after, [&] { message.sendto(writer); });
}

void write_head(io::StreamWriter& writer, HttpSendTo& message, AfterMessage after) {
  write_whole(writer, false, after, [&] { message.send_head(writer); });
}

}  // namespace meshlark::reticulum
