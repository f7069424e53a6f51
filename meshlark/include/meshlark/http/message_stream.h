#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshlark/http/callbacks.h"
#include "meshlark/http/header_map.h"
#include "meshlark/http/parser.h"
#include "meshlark/http/url.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/io/bytes.h"
#include "meshlark/io/pipe_io.h"
#include "meshlark/io/reader_writer.h"

namespace meshlark {

// One incoming HTTP/1.1 message as a readable stream. A feeding thread writes the raw bytes
// (`write`, `flush`, `finish`); they are parsed at once. A reading thread reads the head through
// the accessors and the decoded body through the read operations while it is still arriving.
//
// Two ways to feed, chosen at construction:
// - blocking (direct users): body bytes move from the parser into the pipe only while a read is
//   in progress (the gate of Callbacks), and the pipe holds at most its capacity: a reader that
//   stops reading holds the feeding thread back. `close` releases both places where the feeding
//   thread can block.
// - non-blocking (a network stack's event loop): `feed` parses only as far as the pipe has room
//   and returns what it took; body bytes go to the pipe as they are parsed. When the pipe is
//   full the room function is called once reads have freed room (or the stream closed), and the
//   feeder offers the rest again. No thread waits for the reader.
//
// A message is whole or an error: when the bytes fed are not a valid message, or the input ends
// inside it, the stream records why (`failure`) and ends. The head accessors then throw that
// HttpParserError if the head never completed, and a read that reaches the end of the body
// throws it, after the bytes that did arrive were read.
class CallbacksIO : public Reader, public Writer {
 public:
  enum class Feeding { blocking, non_blocking };

  explicit CallbacksIO(HttpParser::Mode parser_cls, Feeding feeding = Feeding::blocking);
  ~CallbacksIO() override;
  CallbacksIO(const CallbacksIO&) = delete;
  CallbacksIO& operator=(const CallbacksIO&) = delete;

  // Feeding side. `write` parses the bytes (every event and the body hand-over happen inside
  // it) and returns how many belong to this message: fewer than given once the message is
  // complete, since what follows it is never parsed into it. It throws what the parser or an
  // event throws, after recording the failure and ending the stream.
  std::size_t write(ReadableBuffer data) override;
  // Non-blocking feeding: parses what the pipe has room for (all of it once the stream is
  // closed, since the body is then dropped) and returns the count taken: fewer than given when
  // the message completed, or when the pipe filled, in which case the room function follows.
  // Failures as for `write`.
  std::size_t feed(ReadableBuffer data);
  // What `feed` calls, on the reading thread, once a full pipe has room again or the stream
  // closed; it must not block. Set before feeding.
  void set_room_function(std::function<void()> on_room);
  // What the feeding side runs when the message completes, before a reader can see the end of
  // the body (a client gives its link back for the next request there, so a reader that goes
  // on to that request finds it). Set before feeding.
  void set_complete_function(std::function<void()> on_complete) { _on_complete = std::move(on_complete); }
  // What the feeding side runs once the head is whole, before any byte of the body is handed
  // over (a proxy starts the thread that answers there, so a head still arriving holds none).
  // Set before feeding.
  void set_head_function(std::function<void()> on_head) { _on_head = std::move(on_head); }
  void flush() override;
  // The feeding side's end of input (the peer's end of stream, or its link gone): completes a
  // body that runs to the end of the input, records a message cut short as a failure, and
  // ends the stream.
  void finish();
  // The feeding side stops before the end of its input (a peer gone silent, a connection given
  // up): a message not yet complete fails as one cut short (kind incomplete, saying `reason`),
  // even one whose body would run to the end of the input, and the stream ends.
  void cut_short(const std::string& reason);
  // Ends the stream without a verdict on the message, as a reader that gives up does: detaches
  // the hooks, releases every waiter and ends the body. Safe to repeat.
  void close();

  // Reading side: each waits for the message to begin, opens the gate, reads from the pipe
  // (PipeIO rules) and closes the gate again. A read that finds the end of the data of a
  // message that did not end whole throws its failure instead.
  Bytes read(std::ptrdiff_t size = -1) override;
  Bytes readline(std::ptrdiff_t size = -1);
  std::vector<Bytes> readlines(std::ptrdiff_t hint = -1);
  std::size_t readinto(WriteableBuffer buffer);
  // The rest of the body, read until it ends (unlike read(-1), which returns what is there).
  Bytes readall();

  // Waits for the header block; header names are lower-cased.
  [[nodiscard]] HeaderMap headers();
  // Waits for the header block; the protocol version the start line names.
  [[nodiscard]] HttpVersion http_version();
  // Whether a body read would return at once: body bytes are buffered, or the body has ended.
  bool at_hand() override { return _buffer.at_hand(); }
  // Waits for the header block; its framing (body length, and whether the connection carries
  // another message) as the parser read it.
  [[nodiscard]] MessageFraming framing();
  // The fields that followed a chunked body, apart from the head: all of them once the body
  // was read to its end. Safe from any thread.
  [[nodiscard]] HeaderMap trailers() const;
  // The body length: the Content-Length, else the bytes seen once the message is complete (the
  // failure of one that is not whole); throws InvalidValueError "Unable to determine size"
  // otherwise.
  std::optional<std::size_t> length() override;

  // Whether the head, or the whole message, has been parsed. Safe from any thread.
  [[nodiscard]] bool head_complete() const noexcept { return _head_complete.load(); }
  // A complete message takes nothing the feeding side has after it.
  [[nodiscard]] bool message_complete() const noexcept { return _parser.message_complete(); }
  // Whether the message failed: the bytes fed were rejected, or the input ended inside it.
  [[nodiscard]] bool malformed() const noexcept { return _malformed.load(); }
  // Why, as the reading side receives it; std::nullopt while the message has not failed.
  [[nodiscard]] std::optional<HttpParserError> failure() const;
  // Whether a body read ran out of its read time-out: the feeding side stalled.
  [[nodiscard]] bool read_timed_out() const noexcept { return _read_timed_out.load(); }

  // Bounds the reading side's waits, in seconds (std::nullopt: no limit): `head_timeout` each
  // wait for the message head (its start, start line and headers), `read_timeout` each body
  // read. A wait that runs out throws ReadTimeoutError: for a stream fed from a link, silence
  // that long means the link or its peer failed. With a silence clock (the link's), the limits
  // count that silence, so a message still on its way over a slow link is never cut. Set before
  // the reading starts.
  void set_timeouts(std::optional<double> head_timeout, std::optional<double> read_timeout,
                    SilenceClock silence = {});
  // Body bytes are on their way but not readable yet: a body read's time-out starts again.
  void note_progress() noexcept { _buffer.note_progress(); }

  [[nodiscard]] Callbacks& callbacks() noexcept { return _callbacks; }
  [[nodiscard]] const PipeIO& buffer() const noexcept { return _buffer; }

  static constexpr std::string_view encoding = wire_encoding;

 protected:
  [[nodiscard]] const HttpParser& parser() const noexcept { return _parser; }
  using Stage = bool (Callbacks::*)(std::optional<double>);
  // Waits for a stage of the head within the head time-out; ReadTimeoutError naming `what`
  // (for example "status line") when it runs out.
  void _await(Stage wait, std::string_view what);
  // As _await, and throws the message's failure when the head failed.
  void _await_head(Stage wait, std::string_view what);

 private:
  template <typename Read>
  auto _through_gate(Read read);
  template <typename Step>
  auto _parsing(Step step);
  // Records why the message failed (the first reason only) and ends the stream.
  void _fail(const HttpParserError& failure);
  // Throws the recorded failure, if any: called by a read that found the end of the data.
  void _throw_failure() const;
  void _on_body(ReadableBuffer data);
  void _on_message_complete();

  const Feeding _feeding;
  PipeIO _buffer;
  Callbacks _callbacks;
  HttpParser _parser;
  std::atomic<bool> _malformed{false};
  std::atomic<bool> _head_complete{false};
  std::atomic<bool> _read_timed_out{false};
  mutable std::mutex _failure_mutex;
  std::optional<HttpParserError> _failure;
  std::optional<double> _head_timeout;
  SilenceClock _silence;
  std::function<void()> _on_complete;
  std::function<void()> _on_head;
};

// The server's view of an incoming request.
class RequestIO final : public CallbacksIO {
 public:
  explicit RequestIO(Feeding feeding = Feeding::blocking) : CallbacksIO(HttpParser::Mode::request, feeding) {}

  // Waits until the URL is final (Host header seen, message complete, or stream closed); the
  // Host header's value replaces the target's host. InvalidStateError when none was received.
  [[nodiscard]] URL url();
  // Waits for the message to begin; empty when the stream closed before a request began. The
  // method as far as the request line was read: it does not throw for a failed head.
  [[nodiscard]] std::string method();
};

// The client's view of an incoming response.
class ResponseIO final : public CallbacksIO {
 public:
  // `request_method` is that of the request answered: the response to HEAD is its head alone.
  explicit ResponseIO(std::string_view request_method = "GET", Feeding feeding = Feeding::blocking)
      : CallbacksIO(request_method == "HEAD" ? HttpParser::Mode::response_to_head : HttpParser::Mode::response,
                    feeding) {}

  // Wait for the head of the final response (interim 1xx responses are skipped);
  // InvalidStateError when the stream was closed before one arrived.
  [[nodiscard]] int status();
  [[nodiscard]] std::string reason();  // the status text exactly as the peer sent it
};

}  // namespace meshlark
