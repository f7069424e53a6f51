#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "meshlark/compat/buffer.h"
#include "meshlark/compat/errors.h"

namespace meshlark {

class Callbacks;

// Bytes that are not a valid HTTP/1.1 message, or a message head beyond the parser's limits.
class HttpParserError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Incremental HTTP/1.1 parser (llhttp) that reports each message's events to a Callbacks
// object, in the thread that feeds it. Texts that llhttp reports in pieces (a target, status
// text, header name or value cut where one feed ends) are joined first, so a message split
// anywhere across feeds produces exactly the events of the same message fed whole.
class HttpParser {
 public:
  enum class Mode { request, response };

  // Limits on what a peer can make the parser hold for one message head: the bytes of the
  // request target, status text, header names and values (trailers included), and the number
  // of header lines.
  static constexpr std::size_t max_head_bytes = 65536;
  static constexpr std::size_t max_header_count = 256;

  HttpParser(Callbacks& callbacks, Mode mode);
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Parses the bytes at once, calling the event operations in this thread, and returns how many
  // of them belong to the message. A parser reads one message: it stops right after the end of
  // it, so the bytes that follow (the next message on the connection, or another protocol after
  // an Upgrade or CONNECT request) are left to the caller, and later feeds take nothing. Throws
  // HttpParserError for bytes llhttp rejects or a head beyond the limits, and rethrows,
  // unchanged, any exception an event operation raised.
  std::size_t feed_data(ReadableBuffer data);

  // The method of the current request ("GET", "POST", ...); empty before a request target was
  // read. Safe to call from any thread.
  [[nodiscard]] std::string get_method() const;
  // The status code of the current response; 0 before a status line was read. Safe to call
  // from any thread.
  [[nodiscard]] int get_status_code() const;

  struct Impl;  // llhttp's state; defined with the parser's source only

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace meshlark
