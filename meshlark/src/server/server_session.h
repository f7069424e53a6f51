#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/keep_alive.h"
#include "io/byte_stream.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/http/response.h"
#include "meshlark/server/server_log.h"
#include "reticulum/stack_operations.h"
#include "reticulum/stream_deadline.h"

namespace meshlark {

class ServerCore;
class ServerLifeline;

// One incoming connection of the server (a link's byte stream), and the owner of its requests
// from their first byte to the last byte of their answers.
//
// Reading, on the stream's thread (the stack's core for a link): the bytes are parsed as they
// arrive (RequestIO fed without blocking), so a connection whose request head is not complete
// holds no thread, and a body flows into its request's pipe only as far as the pipe has room; the
// handler's reads resume the stream. Requests are read one at a time: after a request's message ends, nothing more is taken
// from the link until its answer was written, and then only if the answer kept the link.
//
// Answering, on a handler thread: the server dispatches a complete head to its handler, and the
// answer leaves through the session's one exit (`_send`): the server's response filters, the
// answer to HEAD as its head alone, the framing, the connection headers of the link's fate, the
// write; then its log line, and the fate handed back to the core. Refusals (400, 408, 414, 431,
// 503) leave through the same exit.
//
// Time limits run on the stream's thread and count the stream's silence, never work in flight:
// the first request's head must come within the request time-out of the link's start (else 408
// and the link is torn down once the answer was delivered); on a kept link the next request must
// begin within the keep-alive time-out of the answer's delivery (else the link is closed quietly)
// and its head complete within the request time-out of its first byte. A body read waits the
// read time-out of silence. An answer that takes minutes on a slow link is never cut, a stalled
// peer still is.
//
// The server's log lines for the link come out in order: "Closed: " waits for an answer being
// written to be logged first.
class ServerSession final : public io::StreamReceiver, public std::enable_shared_from_this<ServerSession> {
 public:
  struct Settings {
    double request_timeout;
    double read_timeout;
    double keep_alive_timeout;
    std::size_t max_requests;
    ServerLog log;  // where the link's lines go
  };

  ServerSession(std::shared_ptr<io::ByteStream> stream, Settings settings, std::shared_ptr<ServerLifeline> lifeline);

  // Callback thread, once, after "Connected: " was logged: starts reading the stream. Fails as
  // the stream's start does (a link that closed meanwhile).
  void start();

  // StreamReceiver: the stream's thread.
  std::size_t on_bytes(ReadableBuffer data) override;
  void on_end(bool clean) override;

  // Callback thread: the link closed.
  void closed();
  // The server is going away: ends the request stream and tears the link down.
  void retire();

 private:
  using LinkFate = keep_alive::LinkFate;

  enum class Phase {
    awaiting,   // no byte of the next request yet
    parsing,    // a request began; its head is not complete
    answering,  // a thread answers the current request (its body may still be arriving)
    finished,   // no more requests are read
  };
  enum class Task { serve, refuse, no_request };

  // What an answer left behind: its log line, what becomes of the link, whether the link must
  // end once the answer was delivered, and the handler's failure, reported after all that.
  struct Answered {
    std::optional<std::string> line;
    LinkFate fate = LinkFate::unread;
    bool end_link = false;
    std::exception_ptr failure;
  };

  // The stream's thread.
  void _begin_request();
  void _hand_over(Task task, int status = 0);
  void _on_timer();
  void _on_answered(bool keep);
  void _finish();

  // Answering thread (the core's, for a refusal no thread could take).
  void _answer(ServerCore& server, Task task, const std::shared_ptr<RequestIO>& request, int status, bool on_core);
  void _serve(ServerCore& server, RequestIO& request, Answered& answered);
  void _refuse(ServerCore& server, RequestIO* request, int status, bool on_core, Answered& answered);
  // The one exit of every answer (see above). `reusable`: whether this answer could leave the
  // link fit for another request at all.
  LinkFate _send(ServerCore& server, RequestIO* request, Response& response, bool reusable);
  // Ends the link once what was written on it was delivered (at once on the core, where no
  // thread may wait).
  void _end_link(bool on_core);
  [[nodiscard]] std::size_t _requests_left() const noexcept;
  // Bytes of answers sent on the link, on the stream and as resources.
  [[nodiscard]] std::size_t _bytes_sent() const noexcept;
  // The answer was written (or failed to be): logs its line, "Closed: " after it if the link
  // closed meanwhile, and hands its fate to the core, which reads the next request only on a
  // kept link. A kept link's answer was written without its last flush (AfterMessage::held),
  // which the core gives it then.
  void _answered(const Answered& answered);
  void _log(const std::string& line);
  // Either side: sends what the answer left in the writer.
  void _flush_answer() noexcept;

  const std::shared_ptr<io::ByteStream> _stream;
  const std::string _link_text;
  const Settings _settings;
  const std::shared_ptr<ServerLifeline> _lifeline;
  const SilenceClock _silence;  // the stream's, which its time limits count
  std::shared_ptr<reticulum::StreamDeadline> _deadline;  // the time limit of the phase, if any
  std::atomic<bool> _started{false};  // the stream's reading and writing are in place

  // The stream's thread only.
  Phase _phase = Phase::awaiting;
  std::shared_ptr<RequestIO> _request;

  // Read by the answering thread.
  std::atomic<std::size_t> _requests_served{0};  // handed to a handler
  std::atomic<bool> _peer_ended{false};
  std::atomic<std::size_t> _resource_bytes{0};  // answers' bodies sent as resources

  std::mutex _log_mutex;
  std::shared_ptr<RequestIO> _retirable;  // the current request, for retire()
  bool _answering = false;       // a request was handed over and its answer is not logged yet
  bool _closed_pending = false;  // the link closed while answering: "Closed: " comes after it
};

}  // namespace meshlark
