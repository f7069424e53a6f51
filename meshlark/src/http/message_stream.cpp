#include "meshlark/http/message_stream.h"

#include <charconv>

#include "meshlark/compat/errors.h"

namespace meshlark {

namespace {
constexpr std::string_view kContentLength = "content-length";
}  // namespace

CallbacksIO::CallbacksIO(HttpParser::Mode parser_cls)
    : _callbacks(Callbacks::Hooks{
          .on_body = [this](ReadableBuffer data) { _on_body(data); },
          .on_message_complete = [this] { _on_message_complete(); },
      }),
      _parser(_callbacks, parser_cls) {}

CallbacksIO::~CallbacksIO() { close(); }

std::size_t CallbacksIO::write(ReadableBuffer data) {
  try {
    return _parser.feed_data(data);
  } catch (const InvalidValueError&) {
    _malformed.store(true);
    throw;
  }
}

void CallbacksIO::set_timeouts(std::optional<double> head_timeout,
                               std::optional<double> read_timeout) {
  _head_timeout = head_timeout;
  _buffer.set_read_timeout(read_timeout);
}

void CallbacksIO::_await_head(bool (Callbacks::*wait)(std::optional<double>),
                              std::string_view what) {
  if (!(_callbacks.*wait)(_head_timeout)) {
    throw TransportError("Timeout waiting for the " + std::string(what));
  }
}

void CallbacksIO::flush() { _buffer.flush(); }

void CallbacksIO::close() {
  _callbacks.drain();
  _buffer.close();
}

// Opens the gate for the duration of one read, closing it again even if the read throws.
template <typename Read>
auto CallbacksIO::_through_gate(Read read) {
  _await_head(&Callbacks::wait_ready, "message to begin");
  _callbacks.body_event.set();
  struct CloseGate {
    Callbacks& callbacks;
    ~CloseGate() { callbacks.close_gate(); }
  } close_gate{_callbacks};
  try {
    return read(_buffer);
  } catch (const TimeoutError&) {
    throw TransportError("Timeout waiting for body data");
  }
}

Bytes CallbacksIO::read(std::ptrdiff_t size) {
  return _through_gate([size](PipeIO& pipe) { return pipe.read(size); });
}

Bytes CallbacksIO::readline(std::ptrdiff_t size) {
  return _through_gate([size](PipeIO& pipe) { return pipe.readline(size); });
}

std::vector<Bytes> CallbacksIO::readlines(std::ptrdiff_t hint) {
  return _through_gate([hint](PipeIO& pipe) { return pipe.readlines(hint); });
}

std::size_t CallbacksIO::readinto(WriteableBuffer buffer) {
  return _through_gate([buffer](PipeIO& pipe) { return pipe.readinto(buffer); });
}

HeaderMap CallbacksIO::headers() {
  _await_head(&Callbacks::wait_headers, "headers");
  return _callbacks.headers();
}

std::optional<std::size_t> CallbacksIO::length() {
  const HeaderMap received = headers();
  if (const auto* values = received.find(kContentLength); values && !values->empty()) {
    const std::string& text = values->front();
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) {
      throw InvalidValueError("Invalid content-length: " + text);
    }
    return length;
  }
  if (_callbacks.message_event.is_set()) return _callbacks.size();
  throw InvalidValueError("Unable to determine size");
}

void CallbacksIO::_on_body(ReadableBuffer data) {
  // The count is of no use here: a short count only happens once the stream is closed.
  _buffer.write(data);
}

void CallbacksIO::_on_message_complete() { _buffer.close(); }

URL RequestIO::url() {
  _await_head(&Callbacks::wait_url, "request target");
  auto received = callbacks().url();
  if (!received) throw InvalidStateError("No request target was received");
  return *std::move(received);
}

std::string RequestIO::method() {
  _await_head(&Callbacks::wait_ready, "request line");
  return parser().get_method();
}

int ResponseIO::status() {
  _await_head(&Callbacks::wait_status, "status line");
  if (!callbacks().status()) throw InvalidStateError("No status line was received");
  return parser().get_status_code();
}

std::string ResponseIO::reason() {
  _await_head(&Callbacks::wait_status, "status line");
  auto text = callbacks().status();
  if (!text) throw InvalidStateError("No status line was received");
  return *std::move(text);
}

}  // namespace meshlark
