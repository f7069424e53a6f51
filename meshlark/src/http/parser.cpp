#include "meshlark/http/parser.h"

#include <llhttp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/field_syntax.h"
#include "meshlark/http/callbacks.h"
#include "meshlark/http/wire_text.h"

namespace meshlark {

struct HttpParser::Impl {
  Impl(Callbacks& events, Mode parser_mode);

  llhttp_t parser{};
  Callbacks& callbacks;
  const Mode mode;
  // Pieces of the text being read, joined until llhttp reports its end.
  std::string target;
  std::string status;
  std::string field;
  std::string value;
  std::size_t head_bytes = 0;
  std::size_t header_count = 0;
  std::vector<std::string> codings;  // the transfer codings the head lists, lower-cased
  // A line break between the pieces of one field line is a folded line (obs-fold). llhttp
  // reports pieces as pointers into the feed, so the bytes between them are looked at:
  // `line_open` from a field's name to the end of its value, `mark` the end of the line's
  // last piece in the current feed, `line_broken` whether a break came after it.
  bool line_open = false;
  const char* mark = nullptr;
  bool line_broken = false;
  // What an event operation threw; rethrown once llhttp_execute has returned, because no C++
  // exception may unwind through llhttp's C frames.
  std::exception_ptr error;
  bool head_complete = false;  // the current message's header block ended
  bool interim = false;        // the current response is a 1xx, whose events are not reported
  // The message completed; llhttp is paused right after it. Read by other threads.
  std::atomic<bool> complete{false};
  // Read by other threads after the matching Callbacks flag, hence atomic.
  std::atomic<int> method{-1};
  std::atomic<int> status_code{0};
  std::atomic<int> http_major{0};
  std::atomic<int> http_minor{0};
  // Written as the head completes, before anyone is told it did.
  MessageFraming framing;

  void append(std::string& text, const char* at, std::size_t length) {
    head_bytes += length;
    if (head_bytes > max_head_bytes) {
      if (&text == &target) {
        throw HttpParserError("Request target exceeds " + std::to_string(max_head_bytes) + " bytes",
                              HttpParserError::Kind::target_too_long);
      }
      throw HttpParserError("Message head exceeds " + std::to_string(max_head_bytes) + " bytes",
                            HttpParserError::Kind::head_too_large);
    }
    text.append(at, length);
  }

  // Notes a piece of the open field line at `at`; whether a line break came since its last.
  void note_piece(const char* at, std::size_t length) {
    if (mark != nullptr && std::find(mark, at, '\n') != at) line_broken = true;
    mark = at + length;
  }

  // The feed ends at `end`: a field line still open carries whether the rest held a break.
  void end_feed(const char* end) {
    if (line_open && mark != nullptr && std::find(mark, end, '\n') != end) line_broken = true;
    mark = nullptr;
  }
};

namespace {

using Impl = HttpParser::Impl;

Impl& impl_of(llhttp_t* parser) { return *static_cast<Impl*>(parser->data); }

// Runs an event inside llhttp's C callback: any exception is recorded and turned into an error
// code that stops the parse. An event may return the code itself; HPE_OK otherwise.
template <typename Event>
int guarded(llhttp_t* parser, Event&& event) noexcept {
  Impl& self = impl_of(parser);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Event, Impl&>>) {
      event(self);
      return HPE_OK;
    } else {
      return event(self);
    }
  } catch (...) {
    self.error = std::current_exception();
    return HPE_USER;
  }
}

// A callback that appends a piece of text to the member `Piece` of the parser state.
template <std::string Impl::*Piece>
int on_piece(llhttp_t* parser, const char* at, std::size_t length) {
  return guarded(parser, [&](Impl& self) { self.append(self.*Piece, at, length); });
}

int on_field_piece(llhttp_t* parser, const char* at, std::size_t length) {
  return guarded(parser, [&](Impl& self) {
    self.note_piece(at, length);
    self.line_open = true;
    self.append(self.field, at, length);
  });
}

int on_value_piece(llhttp_t* parser, const char* at, std::size_t length) {
  return guarded(parser, [&](Impl& self) {
    if (length == 0) return;  // llhttp's mark for an empty value, which may lie past the line
    self.note_piece(at, length);
    if (self.line_broken) {
      throw HttpParserError("Header field " + self.field + " is folded onto a second line (obs-fold)");
    }
    self.append(self.value, at, length);
  });
}

int on_message_begin(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    self.target.clear();
    self.status.clear();
    self.field.clear();
    self.value.clear();
    self.head_bytes = 0;
    self.header_count = 0;
    self.codings.clear();
    self.head_complete = false;
    self.interim = false;
    // A request's begin is reported with its target and a response's with its status (below):
    // whoever waits for the begin can then read the method, and an interim response is known
    // as such before anything of it is reported.
  });
}

int on_url_complete(llhttp_t* parser) {
  return guarded(parser, [parser](Impl& self) {
    self.method.store(llhttp_get_method(parser), std::memory_order_release);
    self.callbacks.on_message_begin();
    self.callbacks.on_url(self.target);
  });
}

constexpr int kSwitchingProtocols = 101;

bool is_interim(int status_code) { return status_code >= 100 && status_code < 200; }

// llhttp ends the status text even when the line has none (as in "HTTP/1.1 200"): that is
// reported as an empty status text, so such a response still has a status.
int on_status_complete(llhttp_t* parser) {
  return guarded(parser, [parser](Impl& self) {
    const int code = llhttp_get_status_code(parser);
    if (code == kSwitchingProtocols) {
      throw HttpParserError("Unexpected 101 response: switching protocols is not supported");
    }
    self.interim = is_interim(code);
    if (self.interim) return;
    self.status_code.store(code, std::memory_order_release);
    self.callbacks.on_message_begin();
    self.callbacks.on_status(self.status);
  });
}

int on_header_field_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    // A name with blanks or separators ("x-a :", "bad name:") is not a field some other
    // reader would take the same way.
    if (!field_syntax::is_token(self.field)) {
      throw HttpParserError("Invalid header field name: \"" + self.field + "\"");
    }
    if (++self.header_count > HttpParser::max_header_count) {
      throw HttpParserError(
          "Message has more than " + std::to_string(HttpParser::max_header_count) + " header lines",
          HttpParserError::Kind::head_too_large);
    }
  });
}

constexpr std::string_view kTransferEncoding = "transfer-encoding";

int on_header_value_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    self.line_open = false;
    self.line_broken = false;
    self.mark = nullptr;
    const std::string_view value = field_syntax::trim_blanks(self.value);
    if (!field_syntax::is_value_text(value)) {
      throw HttpParserError("Invalid character in the value of header field " + self.field);
    }
    if (self.interim) {
      // An interim response's fields are not reported.
    } else if (self.head_complete) {
      self.callbacks.on_trailer(self.field, value);
    } else {
      if (to_lower_ascii(self.field) == kTransferEncoding) {
        for (const auto& coding : field_syntax::list_elements(value)) self.codings.push_back(to_lower_ascii(coding));
      }
      self.callbacks.on_header(self.field, value);
    }
    self.field.clear();
    self.value.clear();
  });
}

constexpr std::string_view kChunked = "chunked";

// A request body in a coding we do not apply would reach its reader still encoded, unlabelled:
// it is refused. One whose last coding is not chunked has no length anyone can tell.
void check_request_codings(const std::vector<std::string>& codings) {
  if (codings.empty()) return;
  if (codings.back() != kChunked) {
    throw HttpParserError("Request body length unknown: its last transfer coding is not chunked");
  }
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] != kChunked) {
      throw HttpParserError("Transfer coding " + codings[i] + " is not supported",
                            HttpParserError::Kind::unsupported_transfer_coding);
    }
  }
}

MessageFraming framing_of(llhttp_t& parser) {
  MessageFraming framing;
  if ((parser.flags & F_CONTENT_LENGTH) != 0 && (parser.flags & F_CHUNKED) == 0) {
    framing.content_length = static_cast<std::size_t>(parser.content_length);
  }
  framing.chunked = (parser.flags & F_CHUNKED) != 0;
  framing.keep_alive = llhttp_should_keep_alive(&parser) != 0;
  framing.names_keep_alive = (parser.flags & F_CONNECTION_KEEP_ALIVE) != 0;
  framing.names_close = (parser.flags & F_CONNECTION_CLOSE) != 0;
  return framing;
}

// Returning 1 tells llhttp the message has no body, which is so for every interim response.
constexpr int kNoBody = 1;

int on_headers_complete(llhttp_t* parser) {
  return guarded(parser, [parser](Impl& self) {
    if (self.interim) return kNoBody;
    if (self.mode == HttpParser::Mode::request) check_request_codings(self.codings);
    self.head_complete = true;
    self.http_major.store(llhttp_get_http_major(parser), std::memory_order_release);
    self.http_minor.store(llhttp_get_http_minor(parser), std::memory_order_release);
    // The answer to HEAD has no body whatever its head says; llhttp learns that from the return
    // below, too late for the framing's question.
    if (self.mode == HttpParser::Mode::response_to_head) parser->flags |= F_SKIPBODY;
    self.framing = framing_of(*parser);
    self.callbacks.on_headers_complete();
    return self.mode == HttpParser::Mode::response_to_head ? kNoBody : static_cast<int>(HPE_OK);
  });
}

int on_body(llhttp_t* parser, const char* at, std::size_t length) {
  return guarded(parser, [&](Impl& self) {
    self.callbacks.on_body(ReadableBuffer(reinterpret_cast<const std::uint8_t*>(at), length));
  });
}

// Pauses llhttp after the message, so the bytes of whatever follows are not parsed into it; an
// interim response ends without a trace and parsing goes on to the next response.
int on_message_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    if (self.interim) return static_cast<int>(HPE_OK);
    self.complete = true;
    self.callbacks.on_message_complete();
    return static_cast<int>(HPE_PAUSED);
  });
}

int on_chunk_header(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) { self.callbacks.on_chunk_header(); });
}

int on_chunk_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) { self.callbacks.on_chunk_complete(); });
}

const llhttp_settings_t& settings() {
  static const llhttp_settings_t instance = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = on_message_begin;
    s.on_url = on_piece<&Impl::target>;
    s.on_url_complete = on_url_complete;
    s.on_status = on_piece<&Impl::status>;
    s.on_status_complete = on_status_complete;
    s.on_header_field = on_field_piece;
    s.on_header_field_complete = on_header_field_complete;
    s.on_header_value = on_value_piece;
    s.on_header_value_complete = on_header_value_complete;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    s.on_chunk_header = on_chunk_header;
    s.on_chunk_complete = on_chunk_complete;
    return s;
  }();
  return instance;
}

}  // namespace

HttpParser::Impl::Impl(Callbacks& events, Mode parser_mode) : callbacks(events), mode(parser_mode) {
  llhttp_init(&parser, mode == Mode::request ? HTTP_REQUEST : HTTP_RESPONSE, &settings());
  parser.data = this;
}

HttpParser::HttpParser(Callbacks& callbacks, Mode mode)
    : _impl(std::make_unique<Impl>(callbacks, mode)) {}

HttpParser::~HttpParser() = default;

namespace {
[[noreturn]] void throw_parse_error(const llhttp_t& parser, llhttp_errno_t result) {
  const char* reason = llhttp_get_error_reason(&parser);
  throw HttpParserError(std::string("Invalid HTTP message (") + llhttp_errno_name(result) +
                        (reason != nullptr ? std::string("): ") + reason : std::string(")")));
}
}  // namespace

std::size_t HttpParser::feed_data(ReadableBuffer data) {
  Impl& self = *_impl;
  if (self.complete) return 0;
  const char* const start = reinterpret_cast<const char*>(data.data());
  if (self.line_open) self.mark = start;
  const llhttp_errno_t result = llhttp_execute(&self.parser, start, data.size());
  if (self.error) std::rethrow_exception(std::exchange(self.error, nullptr));
  switch (result) {
    case HPE_OK:
      self.end_feed(start + data.size());
      return data.size();
    case HPE_PAUSED:
    case HPE_PAUSED_UPGRADE: {
      // Paused where the message ended: the rest of the feed is not this message's.
      const char* const end = llhttp_get_error_pos(&self.parser);
      self.end_feed(end);
      return static_cast<std::size_t>(end - start);
    }
    default:
      throw_parse_error(self.parser, result);
  }
}

void HttpParser::finish() {
  Impl& self = *_impl;
  if (self.complete) return;
  // llhttp completes a body that runs to the end of the input here; after a parse error it
  // reports nothing (the feed has thrown already).
  const llhttp_errno_t result = llhttp_finish(&self.parser);
  if (self.error) std::rethrow_exception(std::exchange(self.error, nullptr));
  if (result == HPE_INVALID_EOF_STATE) {
    throw HttpParserError(self.head_complete ? "HTTP message cut short: the input ended inside its body"
                                             : "HTTP message cut short: the input ended inside its head",
                          HttpParserError::Kind::incomplete);
  }
  if (result != HPE_OK && result != HPE_PAUSED) throw_parse_error(self.parser, result);
  if (self.mode != Mode::request && !self.complete &&
      llhttp_get_errno(&self.parser) == HPE_OK) {
    throw HttpParserError("The input ended before a response arrived",
                          HttpParserError::Kind::incomplete);
  }
}

std::string HttpParser::get_method() const {
  const int method = _impl->method.load(std::memory_order_acquire);
  if (method < 0) return {};
  return llhttp_method_name(static_cast<llhttp_method_t>(method));
}


int HttpParser::get_status_code() const {
  return _impl->status_code.load(std::memory_order_acquire);
}

HttpVersion HttpParser::get_http_version() const {
  return {_impl->http_major.load(std::memory_order_acquire),
          _impl->http_minor.load(std::memory_order_acquire)};
}

MessageFraming HttpParser::framing() const { return _impl->framing; }

int HttpParserError::refusal_status() const noexcept {
  switch (_kind) {
    case Kind::target_too_long:
      return 414;
    case Kind::head_too_large:
      return 431;
    case Kind::unsupported_transfer_coding:
      return 501;
    default:
      return 400;
  }
}

bool HttpParser::message_complete() const noexcept { return _impl->complete.load(); }

}  // namespace meshlark
