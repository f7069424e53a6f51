#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "meshlark/event.h"
#include "meshlark/http/message_stream.h"
#include "reticulum/stack_operations.h"
#include "reticulum/stream_deadline.h"

namespace meshlark {

// One request and its response on a client link.
struct Exchange {
  std::shared_ptr<ResponseIO> response;
  bool asked_keep_alive = false;
  // Set once the first byte of the answer was taken, or the link's stream ended: a reused link
  // that ends before any byte of the answer did not serve the request.
  Event settled;
  std::atomic<bool> answered{false};  // a byte of the answer arrived
  // The two things that must end before the link is free again: the request written, and the
  // response read to its end (its message complete).
  std::atomic<int> parts_left{2};
  // Whether the answer let the link carry another request, and for how long idle; the core's,
  // read by whoever ends the second part.
  std::atomic<bool> reusable{false};
  std::optional<std::chrono::duration<double>> idle_limit;
  // The answer's head said its body follows as a resource of this many bytes (0: it did not).
  std::atomic<std::size_t> resource_body_size{0};
  bool head_seen = false;  // core thread
};

// A link of HttpClient to its server, and the reading of its responses on the stack's core
// thread: each response is fed, as it arrives, into its exchange's ResponseIO (non-blocking
// feeding: a full pipe pauses the link until the caller reads). One exchange at a time.
//
// When both parts of an exchange have ended, the link is handed to the `release` function with
// whether it may carry another request; bytes that come when no exchange expects them, or a
// response that is not HTTP, make it unfit.
class ClientLink final : public reticulum::StreamConsumer, public std::enable_shared_from_this<ClientLink> {
 public:
  // `reusable`: the exchange left the link fit for another; `on_core`: called from inside a
  // delivery on the stack's core thread.
  using Release = std::function<void(const std::shared_ptr<ClientLink>& link, const Exchange& exchange,
                                     bool reusable, bool on_core)>;

  // Opens the link's streams. Fails as the stack does when the link closed meanwhile.
  static std::shared_ptr<ClientLink> open(reticulum::Link link, Release release);

  // The caller's thread: the next exchange, whose response is read from here on. The request
  // goes on writer() after this.
  // `request_method` is the request's: the answer to HEAD is its head alone.
  std::shared_ptr<Exchange> begin(bool asked_keep_alive, std::string_view request_method,
                                  std::optional<double> head_timeout,
                                  std::optional<double> read_timeout);
  [[nodiscard]] reticulum::ChannelWriter& writer() { return *_writer; }
  // The caller's thread: the streamed body of the request being written (nullptr once written).
  // The stream ending meanwhile cancels its read: none of it can go out any more, and the
  // answer that came before the end must not wait for a body its sender is slow to give.
  void uploading(std::shared_ptr<Reader> body);
  // The request of the exchange was written (or failed to be).
  void request_done(const std::shared_ptr<Exchange>& exchange);
  // The caller dropped the response before it was whole: the link cannot carry another exchange.
  void abandon();

  [[nodiscard]] reticulum::Link& link() noexcept { return _link; }
  [[nodiscard]] bool carried_requests() const noexcept { return _exchanges.load() > 0; }
  [[nodiscard]] bool closed() const noexcept { return _link.status() == reticulum::Link::CLOSED; }
  [[nodiscard]] const SilenceClock& silence() const noexcept { return _silence; }
  // Runs `work` on the stack's core once `seconds` have passed, unless the link's stream has
  // ended; replaces the work and time given before (one timer per link, not one per request).
  // `on_core`: called on the stack's core thread.
  void after_idle(double seconds, std::function<void()> work, bool on_core);
  // Tears the link down now; not from the stack's core thread inside a delivery.
  void teardown() noexcept;
  // Tears it down from a job of the stack's core, for code running inside a delivery (a link
  // whose stream has ended is closed already).
  void teardown_later();

  // StreamConsumer: the stack's core thread.
  std::size_t on_stream_data(reticulum::ByteView data) override;
  void on_stream_end(bool eof_seen) override;

  ClientLink(reticulum::Link link, Release release);

 private:
  // Core thread: the exchange's response ended, whole or not.
  void _response_done(const std::shared_ptr<Exchange>& exchange, bool reusable);
  void _part_done(const std::shared_ptr<Exchange>& exchange, bool on_core);
  // Core thread: whether a whole response lets the link carry another request, and the idle
  // time the server allows it.
  bool _judge(Exchange& exchange);
  // Resource bodies (reticulum/resource_bodies.h), on slow links only.
  void _take_resources();
  std::shared_ptr<Exchange> _current_exchange();
  void _note_head(Exchange& exchange);
  void _resource_concluded(std::shared_ptr<Exchange> exchange, bool complete, Bytes body);
  void _feed_resource_body();
  void _on_room();

  reticulum::Link _link;
  const Release _release;
  const SilenceClock _silence;  // the link's, which the waits for answers and the idle limit count
  std::shared_ptr<reticulum::ChannelWriter> _writer;
  std::shared_ptr<reticulum::StreamTap> _tap;
  std::shared_ptr<reticulum::StreamDeadline> _idle_deadline;
  std::function<void()> _idle_work;  // core thread
  std::atomic<std::size_t> _exchanges{0};
  std::atomic<bool> _unfit{false};

  // The exchange whose response is read; set by the caller, cleared by the core.
  std::mutex _mutex;
  std::shared_ptr<Exchange> _current;
  bool _ended = false;  // the stream ended: an exchange begun now fails at once
  std::shared_ptr<Reader> _upload;  // see uploading()
  bool _refused = false;  // bytes came with no exchange to take them: the stream is paused

  // Core thread: a resource body not yet taken whole by its response, and the stream's end
  // that came meanwhile (handled once the body is in).
  Bytes _resource_body;
  std::size_t _resource_offset = 0;
  bool _end_after_body = false;
};

}  // namespace meshlark
