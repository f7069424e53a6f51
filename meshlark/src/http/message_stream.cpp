#include "meshlark/http/message_stream.h"

#include <algorithm>

#include "meshlark/errors.h"

namespace meshlark {

CallbacksIO::CallbacksIO(HttpParser::Mode parser_cls, Feeding feeding)
    : _feeding(feeding),
      _callbacks(Callbacks::Hooks{
          .on_headers_complete =
              [this] {
                _head_complete.store(true);
                if (_on_head) _on_head();
              },
          .on_body = [this](ReadableBuffer data) { _on_body(data); },
          .on_message_complete = [this] { _on_message_complete(); },
      }),
      _parser(_callbacks, parser_cls) {
  if (_feeding == Feeding::non_blocking) _callbacks.hold_gate_open();
}

CallbacksIO::~CallbacksIO() { close(); }

// Runs a step of the parse; a failure is recorded for the reader, then passes on.
template <typename Step>
auto CallbacksIO::_parsing(Step step) {
  try {
    return step();
  } catch (const HttpParserError& error) {
    _fail(error);
    throw;
  } catch (const std::exception& error) {
    // An event's own error (text that is not US-ASCII, a target that is no URL, ...): to the
    // reader, as any other reason the bytes are no valid message.
    _fail(HttpParserError(error.what()));
    throw;
  }
}

std::size_t CallbacksIO::write(ReadableBuffer data) {
  return _parsing([&] { return _parser.feed_data(data); });
}

std::size_t CallbacksIO::feed(ReadableBuffer data) {
  return _parsing([&] {
    std::size_t taken = 0;
    while (taken < data.size() && !_parser.message_complete()) {
      // Body bytes go to the pipe as they are parsed, so a piece no longer than the room never
      // fills it; once the stream is closed they are dropped instead.
      std::size_t room = _callbacks.drained() ? data.size() : _buffer.room();
      if (room == 0) {
        if (_buffer.notify_room()) break;
        continue;  // room came meanwhile
      }
      const ReadableBuffer piece = data.subspan(taken, std::min(room, data.size() - taken));
      const std::size_t used = _parser.feed_data(piece);
      taken += used;
      if (used < piece.size()) break;  // the message completed
    }
    return taken;
  });
}

void CallbacksIO::set_room_function(std::function<void()> on_room) {
  _buffer.set_room_callback(std::move(on_room));
}

void CallbacksIO::finish() {
  try {
    _parsing([this] { _parser.finish(); });
  } catch (const std::exception&) {
    return;  // recorded: the reader receives it
  }
  close();
}

void CallbacksIO::cut_short(const std::string& reason) {
  if (!message_complete()) _fail(HttpParserError(reason, HttpParserError::Kind::incomplete));
  close();
}

void CallbacksIO::_fail(const HttpParserError& failure) {
  {
    std::lock_guard lock(_failure_mutex);
    if (!_failure) _failure = failure;
  }
  // Recorded before the stream ends, so every reader that the end wakes finds it.
  _malformed.store(true);
  close();
}

std::optional<HttpParserError> CallbacksIO::failure() const {
  std::lock_guard lock(_failure_mutex);
  return _failure;
}

void CallbacksIO::_throw_failure() const {
  if (!_malformed.load()) return;
  std::lock_guard lock(_failure_mutex);
  if (_failure) throw *_failure;
}

void CallbacksIO::set_timeouts(std::optional<double> head_timeout, std::optional<double> read_timeout,
                               SilenceClock silence) {
  _head_timeout = head_timeout;
  _silence = silence;
  _buffer.set_read_timeout(read_timeout, std::move(silence));
}

void CallbacksIO::_await(Stage wait, std::string_view what) {
  const auto stage = [this, wait](std::optional<double> seconds) { return (_callbacks.*wait)(seconds); };
  if (!wait_through_silence(stage, _head_timeout, _silence)) {
    throw ReadTimeoutError("Timeout waiting for the " + std::string(what));
  }
}

void CallbacksIO::_await_head(Stage wait, std::string_view what) {
  _await(wait, what);
  if (!_head_complete.load()) _throw_failure();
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
  _callbacks.body_event.set();  // (held open for good when fed without blocking)
  struct CloseGate {
    Callbacks& callbacks;
    ~CloseGate() { callbacks.close_gate(); }
  } close_gate{_callbacks};
  try {
    return read(_buffer);
  } catch (const TimeoutError&) {
    _read_timed_out.store(true);
    throw ReadTimeoutError("Timeout waiting for body data");
  }
}

Bytes CallbacksIO::read(std::ptrdiff_t size) {
  Bytes data = _through_gate([size](PipeIO& pipe) { return pipe.read(size); });
  if (data.empty() && size != 0) _throw_failure();
  return data;
}

Bytes CallbacksIO::readline(std::ptrdiff_t size) {
  Bytes line = _through_gate([size](PipeIO& pipe) { return pipe.readline(size); });
  if (line.empty() && size != 0) _throw_failure();
  return line;
}

std::vector<Bytes> CallbacksIO::readlines(std::ptrdiff_t hint) {
  std::vector<Bytes> lines = _through_gate([hint](PipeIO& pipe) { return pipe.readlines(hint); });
  // Unless the lines went past the hint, they end where the data ends.
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size();
  if (hint <= 0 || total <= static_cast<std::size_t>(hint)) _throw_failure();
  return lines;
}

std::size_t CallbacksIO::readinto(WriteableBuffer buffer) {
  const std::size_t count =
      _through_gate([buffer](PipeIO& pipe) { return pipe.readinto(buffer); });
  if (count == 0 && !buffer.empty()) _throw_failure();
  return count;
}

Bytes CallbacksIO::readall() {
  Bytes all;
  for (Bytes piece = read(); !piece.empty(); piece = read()) {
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return all;
}

HeaderMap CallbacksIO::headers() {
  _await_head(&Callbacks::wait_headers, "headers");
  return _callbacks.headers();
}

HttpVersion CallbacksIO::http_version() {
  _await_head(&Callbacks::wait_headers, "headers");
  return _parser.get_http_version();
}

MessageFraming CallbacksIO::framing() {
  _await_head(&Callbacks::wait_headers, "headers");
  return _parser.framing();
}

HeaderMap CallbacksIO::trailers() const { return _callbacks.trailers(); }

std::optional<std::size_t> CallbacksIO::length() {
  if (const auto declared = framing().content_length) return declared;
  if (_callbacks.message_event.is_set()) {
    _throw_failure();  // the bytes seen are not the size of a body cut short
    return _callbacks.size();
  }
  throw InvalidValueError("Unable to determine size");
}

void CallbacksIO::_on_body(ReadableBuffer data) {
  // The count is of no use here: a short count only happens once the stream is closed.
  _buffer.write(data);
}

void CallbacksIO::_on_message_complete() {
  if (_on_complete) _on_complete();
  _buffer.close();
}

URL RequestIO::url() {
  _await_head(&Callbacks::wait_url, "request target");
  auto received = callbacks().url();
  if (!received) throw InvalidStateError("No request target was received");
  return *std::move(received);
}

std::string RequestIO::method() {
  _await(&Callbacks::wait_ready, "request line");
  return parser().get_method();
}

// Both wait for the whole head, so that a head that fails after its status line fails them too.
int ResponseIO::status() {
  _await_head(&Callbacks::wait_headers, "status line");
  if (!callbacks().status()) throw InvalidStateError("No status line was received");
  return parser().get_status_code();
}

std::string ResponseIO::reason() {
  _await_head(&Callbacks::wait_headers, "status line");
  auto text = callbacks().status();
  if (!text) throw InvalidStateError("No status line was received");
  return *std::move(text);
}

}  // namespace meshlark
