#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "meshlark/http/message_stream.h"
#include "meshlark/reticulum/reticulum.h"
#include "reticulum/stream_deadline.h"

namespace meshlark {

class ServerLifeline;

// One incoming link of the server: reads its requests on the stack's core thread and hands each
// to a handler thread once its head is complete.
//
// The link's bytes are parsed as they arrive (RequestIO fed without blocking): a link whose
// request head is not complete holds no thread, and a body flows into its request's pipe only
// as far as the pipe has room; the handler's reads resume the stream. Requests are read one at a
// time: after a request's message ends, nothing more is taken from the link until its answer was
// written, and then only if the answer kept the link; otherwise the session stops reading.
//
// Time limits run on the core and count the link's silence, never work in flight: the first
// request's head must come within the request time-out of the link's start (else 408 and the link
// is torn down once the answer was delivered); on a kept link the next request must begin within
// the keep-alive time-out of the answer's delivery (else the link is closed quietly) and its head
// complete within the request time-out of its first byte. A body read waits the read time-out of
// silence. An answer that takes minutes on a slow link is never cut, a stalled peer still is.
//
// The server's log lines for the link come out in order: "Closed: " waits for an answer being
// written to be logged first.
class LinkSession final : public reticulum::StreamConsumer, public std::enable_shared_from_this<LinkSession> {
 public:
  struct Settings {
    double request_timeout;
    double read_timeout;
    double keep_alive_timeout;
    std::size_t max_requests;
  };

  LinkSession(reticulum::Link link, Settings settings, std::shared_ptr<ServerLifeline> lifeline);

  // Callback thread, once, after "Connected: " was logged: opens the link's streams and starts
  // reading. Fails as the stack does for a link that closed meanwhile.
  void start();

  // StreamConsumer: the stack's core thread.
  std::size_t on_stream_data(reticulum::ByteView data) override;
  void on_stream_end(bool eof_seen) override;

  // For the answering thread of the current request.
  [[nodiscard]] reticulum::ChannelWriter& writer() { return *_writer; }
  [[nodiscard]] reticulum::Link& link() { return _link; }
  [[nodiscard]] const std::string& link_text() const noexcept { return _link_text; }
  [[nodiscard]] const Settings& settings() const noexcept { return _settings; }
  // Requests the link may still carry after the current one; 0 once the peer ended its stream.
  [[nodiscard]] std::size_t requests_left() const noexcept;
  // The current request's answer was written (or failed to be): reads the next request if
  // `keep`, else stops reading. A kept link's answer is written without its last flush
  // (AfterMessage::held), which the core gives it here. Logs `line` (the answer's log line) first, if there is one, and
  // "Closed: " after it if the link closed meanwhile.
  void answered(const std::optional<std::string>& line, bool keep);
  // A log line of the current request (its request line).
  void log(const std::string& line);

  // Callback thread: the link closed.
  void closed();
  // The server is going away: ends the request stream and tears the link down.
  void retire();

 private:
  enum class Phase {
    awaiting,   // no byte of the next request yet
    parsing,    // a request began; its head is not complete
    answering,  // a thread answers the current request (its body may still be arriving)
    finished,   // no more requests are read
  };
  enum class Task { serve, refuse, no_request };

  // Core thread.
  void _begin_request();
  void _hand_over(Task task, int status = 0);
  void _on_timer();
  void _on_answered(bool keep);
  void _finish();
  // Either side: sends what the answer left in the writer.
  void _flush_answer() noexcept;

  reticulum::Link _link;
  const std::string _link_text;
  const Settings _settings;
  const std::shared_ptr<ServerLifeline> _lifeline;
  const SilenceClock _silence;  // the link's, which its time limits count
  std::shared_ptr<reticulum::ChannelWriter> _writer;
  std::shared_ptr<reticulum::StreamTap> _tap;
  std::shared_ptr<reticulum::StreamDeadline> _deadline;  // the time limit of the phase, if any
  std::atomic<bool> _started{false};  // _writer and _tap are in place

  // Core thread only.
  Phase _phase = Phase::awaiting;
  std::shared_ptr<RequestIO> _request;

  // Read by the answering thread.
  std::atomic<std::size_t> _requests_served{0};  // handed to a handler
  std::atomic<bool> _peer_ended{false};

  std::mutex _log_mutex;
  std::shared_ptr<RequestIO> _retirable;  // the current request, for retire()
  bool _answering = false;       // a request was handed over and its answer is not logged yet
  bool _closed_pending = false;  // the link closed while answering: "Closed: " comes after it
};

}  // namespace meshlark
