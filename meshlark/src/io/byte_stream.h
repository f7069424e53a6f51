#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"
#include "meshlark/io/silence.h"

// The seam under an HTTP session: one ordered, flow-controlled byte stream to one peer, whether
// it is a Reticulum link's channel stream or a TCP connection, so the session's code is the same
// over both.
namespace meshlark::io {

// What a stream's bytes are delivered to, on the stream's own thread (a Reticulum stack's core,
// or the thread running a TCP socket's I/O). It never blocks there: what it cannot take now it
// refuses, and the stream waits.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;

  // The next bytes, in order. Returns how many were taken; taking fewer than offered pauses the
  // stream until resume(), and meanwhile nothing more is read from the peer (a full window or a
  // full socket buffer tells it to wait): this is the stream's back-pressure.
  virtual std::size_t on_bytes(ReadableBuffer data) = 0;
  // Once, after every byte was taken: the peer ended its side (`clean`), or the stream failed or
  // was closed under it. Nothing is delivered after.
  virtual void on_end(bool clean) = 0;
};

// The writing side: a blocking Writer for one thread at a time. A write waits only while what
// is queued for the peer is at its bound (the peer reads slowly: the writer slows with it), and
// throws once the stream is closed.
class StreamWriter : public Writer {
 public:
  // Ends this side of the stream after what was written (a half close: reading goes on).
  virtual void close() = 0;
  // While held, flush() sends nothing, so a whole small message leaves in one piece; releasing
  // sends nothing either, the next flush or close does.
  virtual void hold_flushes(bool held) = 0;
  // How many bytes write() has taken so far, sent or waiting to be.
  [[nodiscard]] virtual std::size_t bytes_taken() const noexcept = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Starts delivering to `receiver`, which the stream holds until its end or stop_reading().
  // Bytes may be delivered before this returns.
  virtual void start(std::shared_ptr<StreamReceiver> receiver) = 0;
  // Any thread: offers again what the receiver refused (and what arrived since). Never blocks.
  virtual void resume() = 0;
  // Any thread: stops delivering; the receiver is let go and no call reaches it once this
  // returns (called from inside one, no later one). Idempotent.
  virtual void stop_reading() = 0;
  // Any thread: runs work on the stream's thread, now or after `seconds` (a time limit for the
  // peer), unless reading has stopped by then. Work must not block.
  virtual void post(std::function<void()> work) = 0;
  virtual void post_after(double seconds, std::function<void()> work) = 0;

  [[nodiscard]] virtual StreamWriter& writer() = 0;
  // Any thread but the stream's: ends the stream both ways once what was written reached the
  // peer, or `timeout` seconds have passed, so an answer written just before is not lost.
  virtual void close_when_delivered(double timeout) noexcept = 0;
  // Any thread: ends the stream both ways now.
  virtual void close() noexcept = 0;

  // Whether bytes may go whole beside the stream, as one Reticulum resource (a link's stream).
  [[nodiscard]] virtual bool carries_resources() const noexcept { return false; }
  // The writing thread: sends bytes beside the stream as one resource and waits until the peer
  // proved them (true), or refused them or the transfer failed (false). Only where
  // carries_resources().
  virtual bool send_resource(ReadableBuffer data) {
    (void)data;
    return false;
  }

  // The peer, for log lines.
  [[nodiscard]] virtual std::string describe() const = 0;
  // How long the stream has been silent, which its time limits count so that work in flight is
  // never cut; none where the limits count plain time.
  [[nodiscard]] virtual SilenceClock silence_clock() const { return {}; }
};

}  // namespace meshlark::io
