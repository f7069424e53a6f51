#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/event.h"
#include "meshlark/http/header_map.h"
#include "meshlark/http/url.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/io/bytes.h"

namespace meshlark {

// Collects the events an HTTP parser reports for one incoming message: records the request
// target, status text, headers and body size, forwards each event to an optional hook, and
// raises one event flag per stage so other threads can wait for it.
//
// It also holds the receive path's flow-control gate: `on_body` blocks the feeding thread
// until a consumer has opened `body_event`.
//
// Parser events and hooks run in the feeding thread. The waits and the accessors may be used
// from any thread: the recorded fields are guarded, and the accessors return copies, because
// the feeding thread may still add to them (trailers) while others read.
class Callbacks {
 public:
  // Every hook is optional; an empty function is skipped.
  struct Hooks {
    std::function<void()> on_message_begin;
    std::function<void(const URL&)> on_url;
    std::function<void(const std::string&, const std::string&)> on_header;
    std::function<void()> on_headers_complete;
    std::function<void(ReadableBuffer)> on_body;
    std::function<void()> on_message_complete;
    std::function<void()> on_chunk_header;
    std::function<void()> on_chunk_complete;
    std::function<void(const std::string&)> on_status;
    std::function<void(const std::string&, const std::string&)> on_trailer;
  };

  explicit Callbacks(Hooks hooks = {});
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Parser events, in the feeding thread. Texts arrive whole (the parser joins the pieces it
  // reads); each is decoded as US-ASCII and fails with TextDecodingError otherwise.
  void on_message_begin();
  void on_url(std::string_view target);
  void on_status(std::string_view status);
  // A request's Host field names the URL's host unless the target named one (absolute form);
  // a second Host field is an HttpParserError. In a response it is just a field.
  void on_header(std::string_view name, std::string_view value);
  void on_headers_complete();
  // A field after a chunked body: kept apart from the head, which it never changes.
  void on_trailer(std::string_view name, std::string_view value);
  void on_body(ReadableBuffer body);
  void on_message_complete();
  void on_chunk_header();
  void on_chunk_complete();

  // Waits, from any thread; `timeout` in seconds (std::nullopt: no limit) applies to each of
  // the two stages in turn. Each returns whether the awaited stage was reached.
  bool wait_ready(std::optional<double> timeout = std::nullopt);
  bool wait(std::optional<double> timeout = std::nullopt);  // opens the gate, then waits
  bool wait_headers(std::optional<double> timeout = std::nullopt);
  bool wait_chunk(std::optional<double> timeout = std::nullopt);
  bool wait_status(std::optional<double> timeout = std::nullopt);
  bool wait_url(std::optional<double> timeout = std::nullopt);

  // Detaches every hook and releases every waiter, a feeding thread held at the gate included.
  // Later events still update the recorded fields. The flags stay set from then on: a read
  // that closes the gate or a message that begins after drain must not hold anyone again.
  void drain();

  // Closes the flow-control gate (clears body_event) unless the collector was drained or the
  // gate is held open.
  void close_gate() { _clear(body_event); }
  // Opens the gate for good: `on_body` never waits, for a feeder that must not block and bounds
  // what it feeds by other means.
  void hold_gate_open() {
    _gate_held_open.store(true);
    body_event.set();
  }
  // Whether drain() has run: the hooks are detached.
  [[nodiscard]] bool drained() const noexcept { return !_attached(); }

  // What the message has revealed so far (not reset by a second message on the same object).
  [[nodiscard]] std::optional<URL> url() const;
  // The request target as it arrived, also one that is no URL (a CONNECT's "host:port").
  [[nodiscard]] std::optional<std::string> target() const;
  [[nodiscard]] std::optional<std::string> status() const;  // the reason phrase as sent
  [[nodiscard]] HeaderMap headers() const;                  // lower-cased names
  [[nodiscard]] HeaderMap trailers() const;                 // lower-cased names
  [[nodiscard]] std::size_t size() const noexcept { return _size.load(std::memory_order_acquire); }

  static constexpr std::string_view encoding = wire_encoding;

  Event ready_event;    // a message has begun
  Event message_event;  // the message is complete
  Event body_event;     // a consumer wants body bytes now (the gate)
  Event header_event;   // the header block is complete
  Event chunk_event;    // a chunk has completed and no new one has started
  Event status_event;   // the status text is known
  Event url_event;      // the request URL is final (Host seen, or the head complete)

 private:
  // True while the hooks are attached. Hooks are never reassigned, so a hook call racing with
  // drain() stays safe; drain() only stops later calls.
  [[nodiscard]] bool _attached() const noexcept {
    return !_drained.load(std::memory_order_acquire);
  }
  // Clears the flag, then sets it again if drain() has run meanwhile: drain raises `_drained`
  // before it sets the flags, all sequentially consistent, so either this sees `_drained` or
  // drain's set comes after this clear.
  void _clear(Event& event) {
    if (&event == &body_event && _gate_held_open.load()) return;
    event.clear();
    if (_drained.load()) event.set();
  }
  template <typename Hook, typename... Args>
  void _call(const Hook& hook, Args&&... args) {
    if (hook && _attached()) hook(std::forward<Args>(args)...);
  }

  const std::function<void()> _on_message_begin;
  const std::function<void(const URL&)> _on_url;
  const std::function<void(const std::string&, const std::string&)> _on_header;
  const std::function<void()> _on_headers_complete;
  const std::function<void(ReadableBuffer)> _on_body;
  const std::function<void()> _on_message_complete;
  const std::function<void()> _on_chunk_header;
  const std::function<void()> _on_chunk_complete;
  const std::function<void(const std::string&)> _on_status;
  const std::function<void(const std::string&, const std::string&)> _on_trailer;
  std::atomic<bool> _drained{false};
  std::atomic<bool> _gate_held_open{false};

  mutable std::mutex _fields_mutex;
  std::optional<URL> _url;
  bool _target_names_host = false;  // the request target was in absolute form
  bool _host_seen = false;
  std::optional<std::string> _target;
  std::optional<std::string> _status;
  HeaderMap _headers;
  HeaderMap _trailers;
  std::atomic<std::size_t> _size{0};
};

}  // namespace meshlark
