#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meshlark/errors.h"
#include "meshlark/io/bytes.h"

namespace meshlark {

class Callbacks;

// Bytes that are not a valid HTTP/1.1 message, a message head beyond the parser's limits, or
// input that ended inside a message. `kind` tells these apart, so a server can pick its status.
class HttpParserError : public InvalidValueError {
 public:
  enum class Kind {
    malformed,        // bytes no valid message has
    head_too_large,   // the head passed the parser's limits outside the request target
    target_too_long,  // the request target alone passed the head's byte limit
    incomplete,       // the input ended before the message did
    unsupported_transfer_coding,  // a request body in a transfer coding other than chunked
  };

  explicit HttpParserError(const std::string& what, Kind kind = Kind::malformed)
      : InvalidValueError(what), _kind(kind) {}

  [[nodiscard]] Kind kind() const noexcept { return _kind; }
  // The status that refuses a request failing this way: 414, 431, 501, else 400.
  [[nodiscard]] int refusal_status() const noexcept;

 private:
  Kind _kind;
};

// The protocol version a message's start line names ("HTTP/1.0": {1, 0}).
struct HttpVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const HttpVersion&) const = default;
};

// What a message's head says about the length of its body and about the connection it came on,
// as the parser read it.
struct MessageFraming {
  // The Content-Length, when the body is framed by one.
  std::optional<std::size_t> content_length;
  bool chunked = false;
  // Another message may follow on the connection: the version's default unless a Connection
  // token says otherwise, and never after a body that runs to the connection's end.
  bool keep_alive = false;
  // The Connection tokens "keep-alive" and "close", as named by the sender.
  bool names_keep_alive = false;
  bool names_close = false;
};

// Incremental HTTP/1.1 parser (llhttp) that reports one message's events to a Callbacks
// object, in the thread that feeds it. Texts that llhttp reports in pieces (a target, status
// text, header name or value cut where one feed ends) are joined first, so a message split
// anywhere across feeds produces exactly the events of the same message fed whole.
//
// Parsing stops where the message completes: llhttp stays paused there, and the bytes after
// it are left to the caller (they start whatever follows on the stream: a next message, or
// another protocol after an Upgrade). They never become part of this message.
//
// It is strict where a lenient reading would let two parties read one message differently:
// field names must be tokens, a field line may not be folded onto the next (obs-fold), and a
// request body may come in no transfer coding but chunked. Field values lose the blanks
// around them. Fields after a chunked body are trailers, reported apart from the head.
//
// In response mode, interim responses (1xx) are skipped: only the final response's events are
// reported. A 101 (Switching Protocols) is an error, since nothing here switches protocols.
class HttpParser {
 public:
  // response_to_head: a response to a HEAD request, whose head is the whole message whatever
  // its Content-Length or Transfer-Encoding announce.
  enum class Mode { request, response, response_to_head };

  // Limits on what a peer can make the parser hold for one message head: the bytes of the
  // request target, status text, header names and values (trailers included), and the number
  // of header lines.
  static constexpr std::size_t max_head_bytes = 65536;
  static constexpr std::size_t max_header_count = 256;

  HttpParser(Callbacks& callbacks, Mode mode);
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Parses the bytes at once, calling the event operations in this thread, and returns how
  // many of them belong to the message: all of them until it completes, the part up to its
  // end in the feed that completes it, none afterwards. Throws HttpParserError for bytes
  // llhttp rejects or a head beyond the limits, and rethrows, unchanged, any exception an
  // event operation raised.
  std::size_t feed_data(ReadableBuffer data);

  // The input has ended. Completes a message whose body runs to the end of the input; throws
  // HttpParserError (kind incomplete) when a message began and did not complete, and in
  // response mode also when no final response began at all.
  void finish();

  // The method of the current request ("GET", "POST", ...); empty before a request target was
  // read. Safe to call from any thread.
  [[nodiscard]] std::string get_method() const;
  // The status code of the current response; 0 before a status line was read. Safe to call
  // from any thread.
  [[nodiscard]] int get_status_code() const;
  // The version of the current message; {0, 0} before its head was complete. Safe to call
  // from any thread.
  [[nodiscard]] HttpVersion get_http_version() const;
  // The framing of the current message, once its head is complete (read after a wait for the
  // head, or after head_complete() was seen); empty before.
  [[nodiscard]] MessageFraming framing() const;
  // Whether the message completed: what is fed after it is not taken. Safe to call from any
  // thread.
  [[nodiscard]] bool message_complete() const noexcept;

  struct Impl;  // llhttp's state; defined with the parser's source only

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace meshlark
