#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "meshlark/http/header_map.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"

namespace meshlark {

// A message body: absent, bytes, or a readable source (which may report its length, and is
// then sent with a content length rather than chunked).
using Body = std::variant<std::monostate, Bytes, std::shared_ptr<Reader>>;

// Headers given at construction, one value per name, set in this order.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The common base of outgoing messages: holds the header block and the body, and writes the
// whole message in HTTP/1.1 framing with `sendto`. Derived classes supply the start line.
//
// Header names are kept exactly as given ("Host" and "host" are two entries). The framing
// rules look only at the lower-case keys "content-length" and "transfer-encoding".
class HttpSendTo {
 public:
  // Bodies are read and written in pieces of at most this many bytes.
  static constexpr std::size_t read_size = 4096;
  static constexpr std::string_view encoding = wire_encoding;

  explicit HttpSendTo(Body body = {}, const HeaderPairs& headers = {});
  virtual ~HttpSendTo() = default;
  HttpSendTo(const HttpSendTo&) = default;
  HttpSendTo& operator=(const HttpSendTo&) = default;
  HttpSendTo(HttpSendTo&&) = default;
  HttpSendTo& operator=(HttpSendTo&&) = default;

  [[nodiscard]] const Body& body() const noexcept { return _body; }
  // A byte body also sets "content-length" to its size; other bodies leave it as it is. An
  // empty reader pointer counts as no body.
  void body(Body body);

  // The start line, CRLF included, computed from the message's fields at each call.
  // NotImplementedError here; Request and Response supply it.
  [[nodiscard]] virtual Bytes statusline() const;

  void add_header(std::string_view name, std::string value);
  void set_header(std::string_view name, std::string value);
  // The values under the name, in order; empty when the name is not present.
  [[nodiscard]] std::vector<std::string> get_headers(std::string_view name) const;
  // The single value under the name, std::nullopt when it has none; InvalidValueError
  // "Header X has more than one value" when it has more.
  [[nodiscard]] std::optional<std::string> get_header(std::string_view name) const;

  // Writes the start line, the header block (after adjusting the framing headers, which stay
  // changed), a blank line and the body, content-length or chunked, then an empty write. The
  // head travels with the first body bytes that are at hand: the stream is flushed before a
  // read of a source that is not at hand (Reader::at_hand), after a piece shorter than
  // read_size, and at the end. Errors of the stream, the body and the text checks pass out
  // unchanged; what was written stays written.
  void sendto(Writer& stream);
  // Writes the start line and the header block exactly as they stand, and no body: the head
  // of a message that has none whatever its headers say, such as the response to a HEAD
  // request. sendto sends a message that may not have a body (see _bodyless) this way.
  void send_head(Writer& stream);

  HeaderMap headers;

 protected:
  // Start lines and header lines must not carry CR, LF or NUL: such text would let a caller
  // inject header lines or a second message. Throws InvalidValueError naming `what`.
  static void _check_line_text(std::string_view what, std::string_view text);
  // Whether the message is one that never has a body, so no framing may be added to it.
  [[nodiscard]] virtual bool _bodyless() const noexcept { return false; }

 private:
  // The start line, after checking that no header line could inject another.
  [[nodiscard]] Bytes _checked_start_line() const;
  bool _choose_chunked(Reader* source);
  void _write_header_block(Writer& stream) const;

  Body _body;
};

}  // namespace meshlark
