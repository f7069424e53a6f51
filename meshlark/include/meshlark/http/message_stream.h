#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meshlark/compat/buffer.h"
#include "meshlark/compat/header_map.h"
#include "meshlark/compat/io.h"
#include "meshlark/compat/text.h"
#include "meshlark/http/callbacks.h"
#include "meshlark/http/parser.h"
#include "meshlark/http/url.h"
#include "meshlark/pipe/pipe_io.h"

namespace meshlark {

// One incoming HTTP/1.1 message as a readable stream. A feeding thread writes the raw bytes
// (`write`, `flush`, `close`); they are parsed at once. A reading thread reads the head through
// the accessors and the decoded body through the read operations while it is still arriving.
//
// Body bytes move from the parser into the pipe only while a read is in progress (the gate of
// Callbacks), and the pipe holds at most its capacity: a reader that stops reading holds the
// feeding thread back. `close` releases both places where the feeding thread can block.
class CallbacksIO : public Reader, public Writer {
 public:
  explicit CallbacksIO(HttpParser::Mode parser_cls);
  ~CallbacksIO() override;
  CallbacksIO(const CallbacksIO&) = delete;
  CallbacksIO& operator=(const CallbacksIO&) = delete;

  // Feeding side. `write` parses the bytes (every event and the body hand-over happen inside
  // it) and returns how many belong to the message: fewer than given once the message ended,
  // the rest being the caller's (a connection's next message). It throws what the parser or an
  // event throws, and bytes that are not a valid message (InvalidValueError) also mark the
  // stream as malformed.
  std::size_t write(ReadableBuffer data) override;
  void flush() override;
  // Detaches the hooks, releases every waiter and ends the body. Safe to repeat.
  void close();

  // Reading side: each waits for the message to begin, opens the gate, reads from the pipe
  // (PipeIO rules) and closes the gate again.
  Bytes read(std::ptrdiff_t size = -1) override;
  Bytes readline(std::ptrdiff_t size = -1);
  std::vector<Bytes> readlines(std::ptrdiff_t hint = -1);
  std::size_t readinto(WriteableBuffer buffer);
  Bytes readall() { return read(-1); }

  // Waits for the header block; header names are lower-cased.
  [[nodiscard]] HeaderMap headers();
  // The body length: the Content-Length header, else the bytes seen once the message is
  // complete; throws InvalidValueError "Unable to determine size" otherwise.
  std::optional<std::size_t> length() override;

  // Whether the bytes fed so far were rejected as not being a valid HTTP/1.1 message.
  [[nodiscard]] bool malformed() const noexcept { return _malformed.load(); }

  // Bounds the reading side's waits, in seconds (std::nullopt: no limit): `head_timeout` each
  // wait for the message head (its start, start line and headers), `read_timeout` each body
  // read. A wait that runs out throws TransportError: for a stream fed from a link, silence
  // that long means the link or its peer failed. Set before the reading starts.
  void set_timeouts(std::optional<double> head_timeout, std::optional<double> read_timeout);

  [[nodiscard]] Callbacks& callbacks() noexcept { return _callbacks; }
  [[nodiscard]] const PipeIO& buffer() const noexcept { return _buffer; }

  static constexpr std::string_view encoding = wire_encoding;

 protected:
  [[nodiscard]] const HttpParser& parser() const noexcept { return _parser; }
  // Waits for a stage of the head within the head time-out; TransportError naming `what`
  // (for example "status line") when it runs out.
  void _await_head(bool (Callbacks::*wait)(std::optional<double>), std::string_view what);

 private:
  template <typename Read>
  auto _through_gate(Read read);
  void _on_body(ReadableBuffer data);
  void _on_message_complete();

  PipeIO _buffer;
  Callbacks _callbacks;
  HttpParser _parser;
  std::atomic<bool> _malformed{false};
  std::optional<double> _head_timeout;
};

// The server's view of an incoming request.
class RequestIO final : public CallbacksIO {
 public:
  RequestIO() : CallbacksIO(HttpParser::Mode::request) {}

  // Waits until the URL is final (Host header seen, message complete, or stream closed); the
  // Host header's value replaces the target's host. InvalidStateError when none was received.
  [[nodiscard]] URL url();
  // Waits for the message to begin; empty when the stream closed before a request began.
  [[nodiscard]] std::string method();
};

// The client's view of an incoming response.
class ResponseIO final : public CallbacksIO {
 public:
  ResponseIO() : CallbacksIO(HttpParser::Mode::response) {}

  // Wait for the status line; InvalidStateError when the stream closed before one arrived.
  [[nodiscard]] int status();
  [[nodiscard]] std::string reason();  // the status text exactly as the peer sent it
};

}  // namespace meshlark
