#include "meshlark/http/outgoing_message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "http/field_syntax.h"
#include "meshlark/errors.h"

namespace meshlark {

namespace {
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kTransferEncoding = "transfer-encoding";
constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

void write_text(Writer& stream, std::string_view text) { stream.write(as_bytes(text)); }

// One chunk of chunked transfer coding: the size in lower-case hex, CRLF, the data, CRLF.
void frame_chunk(ReadableBuffer data, Bytes& frame) {
  std::array<char, 2 * sizeof(std::size_t)> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), data.size(), 16).ptr;
  frame.clear();
  frame.insert(frame.end(), digits.data(), end);
  frame.insert(frame.end(), kCrlf.begin(), kCrlf.end());
  frame.insert(frame.end(), data.begin(), data.end());
  frame.insert(frame.end(), kCrlf.begin(), kCrlf.end());
}

// Successive pieces of at most HttpSendTo::read_size bytes of a body; an empty piece ends it.
// A byte body is sliced in place; a reader's results are held until the next piece.
class BodyPieces {
 public:
  explicit BodyPieces(const Body& body) : _body(body) {}

  ReadableBuffer next() {
    if (const auto* bytes = std::get_if<Bytes>(&_body)) {
      const std::size_t count = std::min(HttpSendTo::read_size, bytes->size() - _offset);
      const ReadableBuffer piece(bytes->data() + _offset, count);
      _offset += count;
      return piece;
    }
    _held = std::get<std::shared_ptr<Reader>>(_body)->read(HttpSendTo::read_size);
    return _held;
  }

 private:
  const Body& _body;
  std::size_t _offset = 0;
  Bytes _held;
};
}  // namespace

HttpSendTo::HttpSendTo(Body body, const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) set_header(name, value);
  this->body(std::move(body));
}

void HttpSendTo::body(Body body) {
  if (const auto* bytes = std::get_if<Bytes>(&body)) {
    set_header(kContentLength, std::to_string(bytes->size()));
  }
  if (const auto* reader = std::get_if<std::shared_ptr<Reader>>(&body); reader && !*reader) {
    body = std::monostate{};
  }
  _body = std::move(body);
}

Bytes HttpSendTo::statusline() const { throw NotImplementedError(); }

void HttpSendTo::add_header(std::string_view name, std::string value) {
  headers.add(name, std::move(value));
}

void HttpSendTo::set_header(std::string_view name, std::string value) {
  headers.set(name, {std::move(value)});
}

std::vector<std::string> HttpSendTo::get_headers(std::string_view name) const {
  const auto* values = headers.find(name);
  return values ? *values : std::vector<std::string>{};
}

std::optional<std::string> HttpSendTo::get_header(std::string_view name) const {
  const auto* values = headers.find(name);
  if (!values || values->empty()) return std::nullopt;
  if (values->size() > 1) {
    throw InvalidValueError("Header " + std::string(name) + " has more than one value");
  }
  return values->front();
}

void HttpSendTo::_check_line_text(std::string_view what, std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw InvalidValueError(std::string(what) + " contains CR, LF or NUL");
  }
}

// Content-length or chunked framing, first rule that applies: a "transfer-encoding" whose
// last coding is chunked (the others, such as gzip, are the body's as given); a source that
// reports its length; no "content-length" at all (chunked); else the caller's
// "content-length", unverified.
bool HttpSendTo::_choose_chunked(Reader* source) {
  if (const auto* values = headers.find(kTransferEncoding)) {
    if (values->empty()) throw OutOfRangeError("Header transfer-encoding has no value");
    const auto codings = field_syntax::list_elements(headers, kTransferEncoding);
    if (!codings.empty() && to_lower_ascii(codings.back()) == kChunked) {
      headers.erase(kContentLength);
      return true;
    }
  }
  if (source) {
    if (const auto length = source->length()) {
      set_header(kContentLength, std::to_string(*length));
      return false;
    }
  }
  if (!headers.contains(kContentLength)) {
    set_header(kTransferEncoding, std::string(kChunked));
    return true;
  }
  return false;
}

void HttpSendTo::_write_header_block(Writer& stream) const {
  std::string line;
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) {
      line.assign(name).append(": ").append(value).append(kCrlf);
      check_encodable(line);
      write_text(stream, line);
    }
  }
  write_text(stream, kCrlf);
}

Bytes HttpSendTo::_checked_start_line() const {
  Bytes start_line = statusline();
  // Refused before anything is written (see _check_line_text).
  for (const auto& [name, values] : headers) {
    _check_line_text("Header name " + name, name);
    for (const auto& value : values) _check_line_text("Value of header " + name, value);
  }
  return start_line;
}

void HttpSendTo::send_head(Writer& stream) {
  stream.write(_checked_start_line());
  _write_header_block(stream);
  stream.write(ReadableBuffer());
  stream.flush();
}

void HttpSendTo::sendto(Writer& stream) {
  if (_bodyless()) {
    send_head(stream);
    return;
  }
  stream.write(_checked_start_line());

  auto* const source = std::get_if<std::shared_ptr<Reader>>(&_body);
  const bool chunked = _choose_chunked(source ? source->get() : nullptr);
  // The head waits for the first body bytes that are at hand: on a slow link each message costs
  // a proof and, with a window of one, a round trip. What is written goes before a read that
  // would wait, and after a piece shorter than asked (its source had no more at hand), so a
  // streamed body's head and pieces reach the peer as they come.
  _write_header_block(stream);
  bool unflushed = true;
  const auto flush_written = [&] {
    if (std::exchange(unflushed, false)) stream.flush();
  };

  if (!std::holds_alternative<std::monostate>(_body)) {
    BodyPieces pieces(_body);
    Bytes frame;
    for (;;) {
      if (source && !(*source)->at_hand()) flush_written();
      const ReadableBuffer piece = pieces.next();
      if (piece.empty()) break;
      if (chunked) {
        frame_chunk(piece, frame);
        stream.write(frame);
      } else {
        stream.write(piece);
      }
      unflushed = true;
      if (piece.size() < read_size) flush_written();
    }
  }
  if (chunked) write_text(stream, kLastChunk);
  stream.write(ReadableBuffer());
  stream.flush();
}

}  // namespace meshlark
