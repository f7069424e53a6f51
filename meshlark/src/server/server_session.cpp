#include "server/server_session.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "meshlark/errors.h"
#include "reticulum/resource_bodies.h"
#include "server/access_line.h"
#include "server/server_core.h"
#include "server/server_lifeline.h"

namespace meshlark {

namespace {

Response status_response(int status, std::string_view body) {
  return Response(status, std::nullopt, {}, to_bytes(body));
}

// The status for a request whose handler failed: the request's own fault (400 for bytes that are
// not HTTP or a body cut short, 408 for a body that stalled), else 500.
int failure_status(const RequestIO& request) {
  if (request.malformed()) return 400;
  if (request.read_timed_out()) return 408;
  return 500;
}

// The text of a failure, for the body of a 500 and the failure line; none for what is no
// std::exception.
std::optional<std::string> description_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::nullopt;
  }
}

// The answer to HEAD names the length its body would have, where the handler gave a body whose
// length is known and named none.
void announce_length(Response& response) {
  if (response.headers.contains("content-length") || response.headers.contains("transfer-encoding")) return;
  if (const auto* source = std::get_if<std::shared_ptr<Reader>>(&response.body())) {
    if (const auto length = (*source)->length()) response.set_header("content-length", std::to_string(*length));
  }
}

}  // namespace

ServerSession::ServerSession(std::shared_ptr<io::ByteStream> stream, Settings settings,
                             std::shared_ptr<ServerLifeline> lifeline)
    : _stream(std::move(stream)),
      _link_text(_stream->describe()),
      _settings(settings),
      _lifeline(std::move(lifeline)),
      _silence(_stream->silence_clock()) {}

void ServerSession::start() {
  // Before reading starts: the stream's end may come as soon as it has.
  _deadline = std::make_shared<reticulum::StreamDeadline>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_on_timer();
  });
  _deadline->set_stream(_stream);  // armed only once started
  // The stream may offer bytes before this returns: they are refused until it has.
  _stream->start(shared_from_this());
  _started.store(true);
  // The first request's part may already have arrived (resume() below offers what is waiting):
  // its time runs all the same until it is answered.
  _stream->post([self = shared_from_this()] {
    const bool first_unanswered = self->_phase == Phase::awaiting || self->_phase == Phase::parsing;
    if (first_unanswered && self->_requests_served.load() == 0) self->_deadline->arm(self->_settings.request_timeout);
  });
  _stream->resume();
}

std::size_t ServerSession::_requests_left() const noexcept {
  if (_peer_ended.load()) return 0;
  const std::size_t served = _requests_served.load();
  return served >= _settings.max_requests ? 0 : _settings.max_requests - served;
}

// ---------------------------------------------------------------------------------------------
// Reading, on the core thread

std::size_t ServerSession::on_bytes(ReadableBuffer data) {
  if (!_started.load()) return 0;
  switch (_phase) {
    case Phase::finished:
      return 0;
    case Phase::answering:
      // The next request waits until this one is answered.
      if (!_request || _request->message_complete()) return 0;
      break;
    case Phase::awaiting:
      _begin_request();
      break;
    case Phase::parsing:
      break;
  }
  std::size_t taken = 0;
  try {
    taken = _request->feed(data);
  } catch (const std::exception&) {
    // Not HTTP: the request records why. Before its dispatch it is refused here; during its body
    // the handler's read fails with it. Either way what follows on the link is dropped.
    if (_phase == Phase::parsing) _hand_over(Task::refuse, refusal_status(*_request));
    return data.size();
  }
  if (_phase == Phase::parsing && _request->head_complete()) _hand_over(Task::serve);
  return taken;
}

void ServerSession::on_end(bool) {
  _peer_ended.store(true);
  // A message cut short fails here, for whoever reads it.
  if (_request && !_request->message_complete()) _request->finish();
  switch (_phase) {
    case Phase::awaiting:
      if (_requests_served.load() == 0) _hand_over(Task::no_request);
      _phase = Phase::finished;
      break;
    case Phase::parsing:
      _hand_over(Task::refuse, refusal_status(*_request));
      break;
    case Phase::answering:
    case Phase::finished:
      break;
  }
}

void ServerSession::_begin_request() {
  _request = std::make_shared<RequestIO>(CallbacksIO::Feeding::non_blocking);
  _request->set_timeouts(_settings.request_timeout, _settings.read_timeout, _silence);
  _request->set_room_function([stream = std::weak_ptr(_stream)] {
    if (auto held = stream.lock()) held->resume();
  });
  {
    std::lock_guard lock(_log_mutex);
    _retirable = _request;
  }
  _phase = Phase::parsing;
  // The first request's time runs from the link's start; a later one's from its first byte.
  if (_requests_served.load() > 0) _deadline->arm(_settings.request_timeout);
}

void ServerSession::_hand_over(Task task, int status) {
  _phase = task == Task::no_request ? Phase::finished : Phase::answering;
  _deadline->disarm();
  if (task == Task::serve) _requests_served.fetch_add(1);
  if (task != Task::no_request) {
    std::lock_guard lock(_log_mutex);
    _answering = true;
  }
  auto visit = _lifeline->enter();
  if (!visit) return;  // the server is going away
  auto answer = [lifeline = _lifeline, self = shared_from_this(), request = _request, task, status] {
    if (auto server = lifeline->enter()) self->_answer(*server, task, request, status, false);
  };
  const auto admission =
      visit->submit(std::move(answer), task == Task::serve ? HandlerPool::Kind::handler : HandlerPool::Kind::answer);
  if (admission == HandlerPool::Admission::queued) return;
  // Every handler thread busy and the queue full, or no thread to be had: answered from here,
  // at once; a short write never blocks on the core.
  if (task == Task::serve) {
    _requests_served.fetch_sub(1);
    _answer(*visit, Task::refuse, _request, 503, true);
    return;
  }
  _answer(*visit, task, _request, status, true);
}

void ServerSession::_on_timer() {
  switch (_phase) {
    case Phase::awaiting:
      if (_requests_served.load() > 0) {
        // A kept link that stayed idle: closed without a word, as the keep-alive terms said.
        _finish();
        _stream->close();
        return;
      }
      [[fallthrough]];  // the first request never began
    case Phase::parsing:
      if (_request) _request->close();
      _hand_over(Task::refuse, 408);
      return;
    case Phase::answering:
    case Phase::finished:
      return;
  }
}

void ServerSession::_on_answered(bool keep) {
  _request.reset();
  // The answer on a kept link was left unflushed: it leaves from here, with this hand-over,
  // rather than the answering thread waking the core twice.
  if (keep) _flush_answer();
  if (_phase == Phase::finished) return;
  if (keep && !_peer_ended.load()) {
    _phase = Phase::awaiting;
    _deadline->arm(_settings.keep_alive_timeout);
    _stream->resume();  // the next request may be waiting already
    return;
  }
  _finish();
}

void ServerSession::_finish() {
  _phase = Phase::finished;
  _deadline->disarm();
  _stream->stop_reading();
}

// ---------------------------------------------------------------------------------------------
// Answering, on a handler thread

void ServerSession::_answer(ServerCore& server, Task task, const std::shared_ptr<RequestIO>& request, int status,
                            bool on_core) {
  if (task == Task::no_request) {
    // The first request never began: the peer ended its stream. Reported, nothing answered.
    _settings.log(ServerLogKind::failure, "Request on " + _link_text + " failed: No request target was received");
    return;
  }
  Answered answered;
  std::exception_ptr failure;
  try {
    if (task == Task::serve) {
      _serve(server, *request, answered);
    } else {
      _refuse(server, request.get(), status, on_core, answered);
    }
  } catch (...) {
    failure = std::current_exception();  // the answer could not be written: no line for it
  }
  _answered(answered);
  if (answered.end_link) _end_link(on_core);
  if (!failure) failure = answered.failure;
  if (!failure) return;
  const auto description = description_of(failure);
  _settings.log(ServerLogKind::failure, "Request on " + _link_text + " failed" + (description ? ": " + *description : ""));
}

void ServerSession::_serve(ServerCore& server, RequestIO& request, Answered& answered) {
  const URL url = request_url(request);
  const std::optional<std::string>& path = url.path;
  const AccessLine line(_link_text, request.method(), url, _bytes_sent());
  _log(line.arrived());

  ServerCore::Dispatched dispatched = server.dispatch(request, path);
  request.close();
  std::exception_ptr failure = std::move(dispatched.failure);
  std::optional<LinkFate> fate;  // set once an answer was written
  int status = 0;
  const std::size_t taken_before = _bytes_sent();
  // A body that turned out not to be HTTP, or was cut short, while the handler read it is answered
  // below, whatever the handler made of it.
  if (!failure && !(dispatched.handled && request.malformed())) {
    status = dispatched.response.status;
    try {
      fate = _send(server, &request, dispatched.response, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!fate && _bytes_sent() != taken_before) {
    // The answer failed after part of it was written (its body's source broke): a second answer
    // would be read as the rest of it. What was written goes, then the link ends, so the client
    // sees the answer cut short.
    status = dispatched.response.status;
    fate = LinkFate::ended;
    _flush_answer();
  }
  if (!fate) {
    status = failure_status(request);
    const std::string text = status == 500 ? description_of(failure).value_or(std::string(Response::reason_text(500)))
                                           : std::string(Response::reason_text(status));
    Response fallback = status_response(status, text);
    fate = _send(server, &request, fallback, status == 500);
  }
  answered.line = line.answered(status, _bytes_sent());
  answered.fate = *fate;
  // A body that stalled past the read time-out: the peer, or its link, is failing.
  answered.end_link = *fate == LinkFate::ended || request.read_timed_out();
  answered.failure = failure;
}

void ServerSession::_refuse(ServerCore& server, RequestIO* request, int status, bool on_core, Answered& answered) {
  std::string method;
  std::optional<URL> url;
  if (request != nullptr) {
    request->close();
    // The request line as far as it came; once closed, the stream answers without waiting.
    method = request->method();
    url = request->callbacks().url();
  }
  const AccessLine line(_link_text, method, url, _bytes_sent());
  Response response = status_response(status, Response::reason_text(status));
  const LinkFate fate = _send(server, request, response, false);
  answered.line = line.answered(status, _bytes_sent());
  answered.fate = fate;
  // A peer that sends no request has the link only until it has the answer. On the core (a 503)
  // a link the answer closes is left to the peer, since tearing it down at once could lose it.
  answered.end_link = status == 408 || (fate == LinkFate::ended && !on_core);
}

ServerSession::LinkFate ServerSession::_send(ServerCore& server, RequestIO* request, Response& response,
                                             bool reusable) {
  const bool head_read = request != nullptr && request->head_complete();
  if (head_read) server.filter_response(*request, response);
  // Only this exit says a body follows as a resource: a handler's (a proxied site's) word would
  // leave the client waiting for one.
  response.headers.erase(reticulum::resource_header);
  const MessageFraming framing = head_read ? request->framing() : MessageFraming{};
  const keep_alive::ServerTerms terms{
      .reusable = reusable && server.is_running() && head_read && request->message_complete() &&
                  !request->malformed() && !request->read_timed_out(),
      .requests_left = _requests_left(),
      .idle_timeout = std::chrono::duration<double>(_settings.keep_alive_timeout)};
  const LinkFate fate = keep_alive::settle_answer(head_read ? &framing : nullptr, response, terms);
  // On a kept link the answer's last flush rides with the notice that it was written: one
  // hand-over to the core per answer, not two.
  const auto after = fate == LinkFate::kept ? reticulum::AfterMessage::held : reticulum::AfterMessage::more;
  if (head_read && request->method() == "HEAD") {
    // The answer to HEAD is its head alone, whatever body the handler gave it: a body would be
    // read as the start of the next answer on a kept link.
    announce_length(response);
    reticulum::write_head(_stream->writer(), response, after);
  } else if (const auto body = head_read && _stream->carries_resources() &&
                                           reticulum::request_offers_resources(request->callbacks().headers())
                                   ? reticulum::take_resource_body(response)
                                   : std::nullopt) {
    // The client asked for it on a slow link: the head goes on the stream at once, the body as
    // one resource.
    response.set_header(reticulum::resource_header, std::string(reticulum::resource_answer));
    reticulum::write_head(_stream->writer(), response, reticulum::AfterMessage::more);
    if (!_stream->send_resource(*body)) {
      // The head promised a body that did not arrive: the answer fails as one cut short.
      throw RuntimeError("The answer's body was not delivered as a resource");
    }
    _resource_bytes += body->size();
  } else {
    reticulum::write_message(_stream->writer(), response, after);
  }
  return fate;
}

std::size_t ServerSession::_bytes_sent() const noexcept { return _stream->writer().bytes_taken() + _resource_bytes.load(); }

void ServerSession::_end_link(bool on_core) {
  if (on_core) {
    _stream->close();
  } else {
    _stream->close_when_delivered(_settings.read_timeout);
  }
}

void ServerSession::_log(const std::string& line) {
  std::lock_guard lock(_log_mutex);
  _settings.log(ServerLogKind::access, line);
}

void ServerSession::_answered(const Answered& answered) {
  {
    std::lock_guard lock(_log_mutex);
    if (answered.line) _settings.log(ServerLogKind::access, *answered.line);
    _answering = false;
    _retirable.reset();
    if (std::exchange(_closed_pending, false)) _settings.log(ServerLogKind::access, "Closed: " + _link_text);
  }
  if (!_started.load()) return;
  const bool keep = answered.fate == LinkFate::kept;
  _stream->post([self = shared_from_this(), keep] { self->_on_answered(keep); });
  // A stream that ended closes its tap, which then drops the work above. Its end came before
  // this look if the work was dropped, so the answer is flushed here then (twice is harmless).
  if (keep && _peer_ended.load()) _flush_answer();
}

void ServerSession::_flush_answer() noexcept {
  try {
    _stream->writer().flush();
  } catch (const std::exception&) {
    // The link closed: its closed callback has the rest.
  }
}

// ---------------------------------------------------------------------------------------------
// Callback thread, and the server's

void ServerSession::closed() {
  std::lock_guard lock(_log_mutex);
  if (_answering) {
    _closed_pending = true;
    return;
  }
  _settings.log(ServerLogKind::access, "Closed: " + _link_text);
}

void ServerSession::retire() {
  std::shared_ptr<RequestIO> request;
  {
    std::lock_guard lock(_log_mutex);
    request = _retirable;
  }
  // A handler waiting for its body wakes with the end of it.
  if (request) request->close();
  _stream->close();
}

}  // namespace meshlark
