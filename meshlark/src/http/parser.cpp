#include "meshlark/http/parser.h"

#include <llhttp.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

#include "meshlark/http/callbacks.h"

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
  // What an event operation threw; rethrown once llhttp_execute has returned, because no C++
  // exception may unwind through llhttp's C frames.
  std::exception_ptr error;
  // The message ended: llhttp was paused right after it and is not run again, so the bytes
  // that follow stay with the caller (the next message on a connection, or another protocol
  // after an Upgrade or CONNECT) and never merge into this one.
  bool complete = false;
  // Read by other threads after the matching Callbacks flag, hence atomic.
  std::atomic<int> method{-1};
  std::atomic<int> status_code{0};

  void append(std::string& text, const char* at, std::size_t length) {
    head_bytes += length;
    if (head_bytes > max_head_bytes) {
      throw HttpParserError("Message head exceeds " + std::to_string(max_head_bytes) + " bytes");
    }
    text.append(at, length);
  }
};

namespace {

using Impl = HttpParser::Impl;

Impl& impl_of(llhttp_t* parser) { return *static_cast<Impl*>(parser->data); }

// Runs an event inside llhttp's C callback: any exception is recorded and turned into an error
// code that stops the parse.
template <typename Event>
int guarded(llhttp_t* parser, Event&& event) noexcept {
  Impl& self = impl_of(parser);
  try {
    event(self);
    return HPE_OK;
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

int on_message_begin(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    self.target.clear();
    self.status.clear();
    self.field.clear();
    self.value.clear();
    self.head_bytes = 0;
    self.header_count = 0;
    // A request's begin is reported with its target (below), once the method token is
    // complete, so that whoever waits for the begin can read the method.
    if (self.mode == HttpParser::Mode::response) self.callbacks.on_message_begin();
  });
}

int on_url_complete(llhttp_t* parser) {
  return guarded(parser, [parser](Impl& self) {
    self.method.store(llhttp_get_method(parser), std::memory_order_release);
    self.callbacks.on_message_begin();
    self.callbacks.on_url(self.target);
  });
}

// llhttp ends the status text even when the line has none (as in "HTTP/1.1 200"): that is
// reported as an empty status text, so such a response still has a status.
int on_status_complete(llhttp_t* parser) {
  return guarded(parser, [parser](Impl& self) {
    self.status_code.store(llhttp_get_status_code(parser), std::memory_order_release);
    self.callbacks.on_status(self.status);
  });
}

int on_header_field_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    if (++self.header_count > HttpParser::max_header_count) {
      throw HttpParserError("Message has more than " +
                            std::to_string(HttpParser::max_header_count) + " header lines");
    }
  });
}

int on_header_value_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) {
    self.callbacks.on_header(self.field, self.value);
    self.field.clear();
    self.value.clear();
  });
}

int on_headers_complete(llhttp_t* parser) {
  return guarded(parser, [](Impl& self) { self.callbacks.on_headers_complete(); });
}

int on_body(llhttp_t* parser, const char* at, std::size_t length) {
  return guarded(parser, [&](Impl& self) {
    self.callbacks.on_body(ReadableBuffer(reinterpret_cast<const std::uint8_t*>(at), length));
  });
}

int on_message_complete(llhttp_t* parser) {
  const int result = guarded(parser, [](Impl& self) {
    self.complete = true;
    self.callbacks.on_message_complete();
  });
  return result == HPE_OK ? HPE_PAUSED : result;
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
    s.on_header_field = on_piece<&Impl::field>;
    s.on_header_field_complete = on_header_field_complete;
    s.on_header_value = on_piece<&Impl::value>;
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

std::size_t HttpParser::feed_data(ReadableBuffer data) {
  Impl& self = *_impl;
  if (self.complete) return 0;
  const char* const begin = reinterpret_cast<const char*>(data.data());
  const llhttp_errno_t result = llhttp_execute(&self.parser, begin, data.size());
  if (self.error) std::rethrow_exception(std::exchange(self.error, nullptr));
  if (result == HPE_OK) return data.size();
  if (result == HPE_PAUSED && self.complete) {
    return static_cast<std::size_t>(llhttp_get_error_pos(&self.parser) - begin);
  }
  const char* reason = llhttp_get_error_reason(&self.parser);
  throw HttpParserError(std::string("Invalid HTTP message (") + llhttp_errno_name(result) +
                        (reason != nullptr ? std::string("): ") + reason : std::string(")")));
}

std::string HttpParser::get_method() const {
  const int method = _impl->method.load(std::memory_order_acquire);
  if (method < 0) return {};
  return llhttp_method_name(static_cast<llhttp_method_t>(method));
}

int HttpParser::get_status_code() const {
  return _impl->status_code.load(std::memory_order_acquire);
}

}  // namespace meshlark
