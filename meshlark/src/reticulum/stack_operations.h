#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "meshlark/http/outgoing_message.h"
#include "io/byte_stream.h"
#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"
#include "meshlark/io/silence.h"
#include "meshlark/reticulum/reticulum.h"
#include "rns/buffer.h"
#include "rns/channel.h"
#include "rns/destination.h"
#include "rns/link.h"

// The operations server and client take from the Reticulum stack, in one place: identity recall,
// the server's destination, and byte streams on a link's channel.
namespace meshlark::reticulum {

using Destination = RNS::Destination;
using Link = RNS::Link;
using Channel = RNS::Channel;
using ByteView = RNS::ByteView;
using StreamConsumer = RNS::StreamConsumer;
using StreamTap = RNS::StreamTap;
using ConnectedInterface = RNS::Reticulum::ConnectedInterface;

// The server's destination is named "HTTP" with the port in decimal as its only aspect.
inline constexpr std::string_view app_name = "HTTP";
// Both directions of a link carry their bytes on this buffer stream.
inline constexpr std::uint16_t stream_id = 0;

// The identity recalled for a destination hash (path discovery is public: reticulum.h).
std::optional<Identity> recall(Stack& stack, ReadableBuffer destination_hash);

// The server's destination for a port: inbound with the server's own identity (registered with
// the stack while the object lives), or outbound with the identity recalled for it.
Destination http_destination(Stack& stack, const Identity& identity, std::uint8_t direction,
                             int port);

// Feeds stream 0 of a link's channel to a consumer on the stack's core thread as the bytes
// arrive (RNS::StreamConsumer's rules: it never blocks, and taking fewer bytes than offered pauses
// the stream until the tap's resume()). The tap also runs the stream's time-outs on the core.
std::shared_ptr<StreamTap> attach_consumer(const Channel& channel, std::shared_ptr<StreamConsumer> consumer);

// Writes stream 0 of a link's channel as a byte Writer. The stack's writer fills every stream
// message: what is too short for one waits for the next write, a flush or the end of the stream,
// so the HTTP writer's 4096-byte pieces travel in full packets. `write` blocks only while the
// writer's send queue is full and throws LinkClosedError once the link is closed. Dropping the
// writer ends the stream as `close` does. One thread writes at a time.
class ChannelWriter final : public io::StreamWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<RNS::RawChannelWriter> raw) : _raw(std::move(raw)) {}

  std::size_t write(ReadableBuffer data) override;
  // Sends what is written so far, unless flushes are held.
  void flush() override;
  // Sends what is left with the end of the stream, in one message where it fits.
  void close() override;

  // While held, flush() sends nothing. Releasing sends nothing either: what is left goes with
  // the next flush, or with the end of the stream.
  void hold_flushes(bool held) override;

  // How many bytes write() has taken so far, sent or waiting to be.
  [[nodiscard]] std::size_t bytes_taken() const noexcept override { return _taken; }

 private:
  std::shared_ptr<RNS::RawChannelWriter> _raw;
  bool _flushes_held = false;
  std::size_t _taken = 0;
};

std::shared_ptr<ChannelWriter> create_writer(const Channel& channel);

// How long a link's channel has been silent (RNS::Channel::silence): 0 while anything it sent
// waits for its proof, else the time nothing moved beyond what a peer's retransmissions explain.
// Time limits that must catch a stalled peer, never cut work in flight, read it. Any thread; a
// channel whose stack is gone is silent for good.
SilenceClock silence_clock(const Channel& channel);

// Tears the link down once everything sent on its channel was delivered, or its channel was
// silent for `timeout` seconds (a peer that stopped proving): an answer written just before is
// not lost to the teardown, however long a slow link takes to carry it.
void teardown_when_delivered(Link& link, double timeout);

// What follows a message on its stream.
enum class AfterMessage {
  more,           // the stream stays open: the message is flushed as soon as it is written
  end_of_stream,  // the writer is closed: its end rides in the message's last stream message
  held,           // the stream stays open; the message's tail waits for the writer's next flush
};

// Writes a whole HTTP message. A message whose body is known in full (bytes or none) leaves in
// as few stream messages as its size needs: every channel message costs the peer a proof and
// the window a slot, so the head does not go alone. A body read from a Reader keeps the
// message's flushes: the head leaves with the first body bytes that are at hand, what is written
// leaves before a read that would wait, and a piece shorter than asked leaves at once.
void write_message(io::StreamWriter& writer, HttpSendTo& message, AfterMessage after = AfterMessage::more);
// Writes a message's head alone (the answer to HEAD), then as write_message.
void write_head(io::StreamWriter& writer, HttpSendTo& message, AfterMessage after = AfterMessage::more);

}  // namespace meshlark::reticulum
