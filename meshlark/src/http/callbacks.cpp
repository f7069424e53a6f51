/*
 * Turns the parser's events into stored message fields and into events that reader threads wait
 * on. Each callback decodes its text as US-ASCII, stores it under _fields_mutex, runs the user
 * hook and then sets the event for that stage. The wait_* methods block on those events, each
 * first waiting for the message to begin. body_event holds the parsing thread in on_body until a
 * reader opens it, and on_message_complete and drain set every event so no waiter stays blocked.
 */
#include "meshlark/http/callbacks.h"

#include <utility>

#include "meshlark/errors.h"
#include "meshlark/http/parser.h"

namespace meshlark {

namespace {
// Lower-case, because on_header lower-cases every name before comparing, so "Host" and "HOST" both
// match.
constexpr std::string_view kHostHeader = "host";

// An absent part stays absent; a present one is replaced by its decoded text.
void decode_part(std::optional<std::string>& part) {
  if (part) part = decode_ascii(*part);
}

// The target split into parts, each checked as US-ASCII text.
URL decode_target(std::string_view target) {
  URL url = parse_url(target);
  for (auto* part : {&url.schema, &url.host, &url.path, &url.query, &url.fragment, &url.userinfo}) {
    decode_part(*part);
  }
  return url;
}
}  // namespace

Callbacks::Callbacks(Hooks hooks)
    : _on_message_begin(std::move(hooks.on_message_begin)),
      _on_url(std::move(hooks.on_url)),
      _on_header(std::move(hooks.on_header)),
      _on_headers_complete(std::move(hooks.on_headers_complete)),
      _on_body(std::move(hooks.on_body)),
      _on_message_complete(std::move(hooks.on_message_complete)),
      _on_chunk_header(std::move(hooks.on_chunk_header)),
      _on_chunk_complete(std::move(hooks.on_chunk_complete)),
      _on_status(std::move(hooks.on_status)),
      _on_trailer(std::move(hooks.on_trailer)) {}

// Clears every stage event except ready_event, so waits on a new message's stages block again;
// ready_event is set only after the begin hook has run.
void Callbacks::on_message_begin() {
  for (Event* event :
       {&status_event, &url_event, &header_event, &chunk_event, &body_event, &message_event}) {
    _clear(*event);
  }
  _call(_on_message_begin);
  ready_event.set();
}

void Callbacks::on_url(std::string_view target) {
  {
    // The raw target is stored before decoding, so it is kept even if decode_target throws.
    std::lock_guard lock(_fields_mutex);
    _target = std::string(target);
  }
  // Decoded outside the lock, so parsing the target does not hold up readers of the fields.
  URL url = decode_target(target);
  {
    std::lock_guard lock(_fields_mutex);
    _url = url;
    _target_names_host = url.host.has_value();
    _host_seen = false;
  }
  // The URL is final only once the Host header was seen or the head completed.
  _call(_on_url, url);
}

void Callbacks::on_status(std::string_view status) {
  std::string text = decode_ascii(status);
  {
    std::lock_guard lock(_fields_mutex);
    _status = text;
  }
  _call(_on_status, text);
  status_event.set();
}

void Callbacks::on_header(std::string_view name, std::string_view value) {
  const std::string name_text = to_lower_ascii(decode_ascii(name));
  const std::string value_text = decode_ascii(value);
  {
    std::lock_guard lock(_fields_mutex);
    _headers.add(name_text, value_text);
  }
  if (name_text == kHostHeader) {
    std::lock_guard lock(_fields_mutex);
    // Only a request has a target; an answer's Host field names nothing.
    if (_url) {
      // Two Hosts would leave each reader to pick one, the way request smuggling begins.
      if (std::exchange(_host_seen, true)) throw HttpParserError("Request has more than one Host header");
      // An absolute target names the host itself, and wins over the field.
      if (!_target_names_host) _url->host = value_text;
    }
  }
  _call(_on_header, name_text, value_text);
  // Set after the hook and after the Host value replaced the URL's host, so a reader woken by
  // wait_url reads the final URL.
  if (name_text == kHostHeader) url_event.set();
}

void Callbacks::on_headers_complete() {
  _call(_on_headers_complete);
  // Also wakes URL waiters when no Host field came, since then the Host branch never set
  // url_event.
  url_event.set();
  header_event.set();
}

void Callbacks::on_trailer(std::string_view name, std::string_view value) {
  const std::string name_text = to_lower_ascii(decode_ascii(name));
  const std::string value_text = decode_ascii(value);
  {
    std::lock_guard lock(_fields_mutex);
    _trailers.add(name_text, value_text);
  }
  _call(_on_trailer, name_text, value_text);
}

void Callbacks::on_body(ReadableBuffer body) {
  // Blocks the parsing thread until the body gate is open, so body bytes pass to the hook only
  // once a reader lets them through.
  body_event.wait();
  _call(_on_body, body);
  // Counted only after the hook took the bytes; a body of 10 and then 6 bytes ends at 16.
  _size.fetch_add(body.size(), std::memory_order_release);
}

void Callbacks::on_chunk_header() {
  _call(_on_chunk_header);
  // Cleared after the hook, so wait_chunk blocks from each chunk header until that chunk
  // completes.
  _clear(chunk_event);
}

void Callbacks::on_chunk_complete() {
  _call(_on_chunk_complete);
  chunk_event.set();
}

void Callbacks::on_message_complete() {
  // Flags before the hook: whoever the hook wakes (a reader that reaches the end of the body)
  // must already find the message complete.
  for (Event* event :
       {&status_event, &url_event, &header_event, &chunk_event, &body_event, &message_event}) {
    event->set();
  }
  _call(_on_message_complete);
}

void Callbacks::drain() {
  // Stored before the events are set, so a thread they wake already finds the stream drained.
  _drained.store(true);
  for (Event* event : {&ready_event, &message_event, &body_event, &header_event, &chunk_event,
                       &status_event, &url_event}) {
    event->set();
  }
}

bool Callbacks::wait_ready(std::optional<double> timeout) { return ready_event.wait(timeout); }

bool Callbacks::wait(std::optional<double> timeout) {
  if (!wait_ready(timeout)) return false;
  // Opens the body gate so on_body stops blocking; each of the two waits gets the full timeout, so
  // the call may last up to twice that long.
  body_event.set();
  return message_event.wait(timeout);
}

bool Callbacks::wait_headers(std::optional<double> timeout) {
  return wait_ready(timeout) && header_event.wait(timeout);
}

bool Callbacks::wait_chunk(std::optional<double> timeout) {
  return wait_ready(timeout) && chunk_event.wait(timeout);
}

bool Callbacks::wait_status(std::optional<double> timeout) {
  return wait_ready(timeout) && status_event.wait(timeout);
}

bool Callbacks::wait_url(std::optional<double> timeout) {
  return wait_ready(timeout) && url_event.wait(timeout);
}

std::optional<URL> Callbacks::url() const {
  // Each accessor returns a copy taken under the lock, a snapshot that later callbacks do not
  // change.
  std::lock_guard lock(_fields_mutex);
  return _url;
}

std::optional<std::string> Callbacks::target() const {
  std::lock_guard lock(_fields_mutex);
  return _target;
}

std::optional<std::string> Callbacks::status() const {
  std::lock_guard lock(_fields_mutex);
  return _status;
}

HeaderMap Callbacks::headers() const {
  std::lock_guard lock(_fields_mutex);
  return _headers;
}

HeaderMap Callbacks::trailers() const {
  std::lock_guard lock(_fields_mutex);
  return _trailers;
}

}  // namespace meshlark
