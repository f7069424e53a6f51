#include "server/link_session.h"

#include <exception>
#include <string>
#include <utility>

#include "meshlark/log_lines.h"
#include "server/server_core.h"
#include "server/server_lifeline.h"

namespace meshlark {

LinkSession::LinkSession(reticulum::Link link, Settings settings, std::shared_ptr<ServerLifeline> lifeline)
    : _link(std::move(link)),
      _link_text(_link.to_string()),
      _settings(settings),
      _lifeline(std::move(lifeline)),
      _silence(reticulum::silence_clock(_link.get_channel())) {}

void LinkSession::start() {
  const reticulum::Channel channel = _link.get_channel();
  _writer = reticulum::create_writer(channel);
  // Before the tap: the stream's end may come as soon as it is attached.
  _deadline = std::make_shared<reticulum::StreamDeadline>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_on_timer();
  });
  // The stack may offer bytes before this returns: they are refused until the tap is stored.
  _tap = reticulum::attach_consumer(channel, shared_from_this());
  _deadline->set_tap(_tap, _silence);  // armed only once started
  _started.store(true);
  // The first request's part may already have arrived (resume() below offers what is waiting):
  // its time runs all the same until it is answered.
  _tap->post([self = shared_from_this()] {
    const bool first_unanswered = self->_phase == Phase::awaiting || self->_phase == Phase::parsing;
    if (first_unanswered && self->_requests_served.load() == 0) self->_deadline->arm(self->_settings.request_timeout);
  });
  _tap->resume();
}

std::size_t LinkSession::requests_left() const noexcept {
  if (_peer_ended.load()) return 0;
  const std::size_t served = _requests_served.load();
  return served >= _settings.max_requests ? 0 : _settings.max_requests - served;
}

// ---------------------------------------------------------------------------------------------
// Core thread

std::size_t LinkSession::on_stream_data(reticulum::ByteView data) {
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

void LinkSession::on_stream_end(bool) {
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

void LinkSession::_begin_request() {
  _request = std::make_shared<RequestIO>(CallbacksIO::Feeding::non_blocking);
  _request->set_timeouts(_settings.request_timeout, _settings.read_timeout, _silence);
  _request->set_room_function([tap = std::weak_ptr(_tap)] {
    if (auto held = tap.lock()) held->resume();
  });
  {
    std::lock_guard lock(_log_mutex);
    _retirable = _request;
  }
  _phase = Phase::parsing;
  // The first request's time runs from the link's start; a later one's from its first byte.
  if (_requests_served.load() > 0) _deadline->arm(_settings.request_timeout);
}

void LinkSession::_hand_over(Task task, int status) {
  _phase = task == Task::no_request ? Phase::finished : Phase::answering;
  _deadline->disarm();
  if (task == Task::serve) _requests_served.fetch_add(1);
  if (task != Task::no_request) {
    std::lock_guard lock(_log_mutex);
    _answering = true;
  }
  auto visit = _lifeline->enter();
  if (!visit) return;  // the server is going away
  auto run = [lifeline = _lifeline, self = shared_from_this(), request = _request, task, status] {
    auto server = lifeline->enter();
    if (!server) return;
    try {
      switch (task) {
        case Task::serve:
          server->serve(*self, *request);
          break;
        case Task::refuse:
          server->refuse(*self, request.get(), status);
          break;
        case Task::no_request:
          server->report_no_request(*self);
          break;
      }
    } catch (const std::exception& error) {
      write_line(LineStream::err, "Request on " + self->_link_text + " failed: " + error.what());
    } catch (...) {
      write_line(LineStream::err, "Request on " + self->_link_text + " failed");
    }
  };
  const auto admission =
      visit->submit(std::move(run), task == Task::serve ? HandlerPool::Kind::handler : HandlerPool::Kind::answer);
  if (admission == HandlerPool::Admission::queued) return;
  // Every handler thread busy and the queue full, or no thread to be had: answered from here,
  // at once; a short write never blocks on the core.
  try {
    if (task == Task::no_request) {
      visit->report_no_request(*this);
      return;
    }
    if (task == Task::serve) _requests_served.fetch_sub(1);
    visit->refuse(*this, _request.get(), task == Task::serve ? 503 : status, false);
  } catch (const std::exception& error) {
    write_line(LineStream::err, "Request on " + _link_text + " failed: " + error.what());
  }
}

void LinkSession::_on_timer() {
  switch (_phase) {
    case Phase::awaiting:
      if (_requests_served.load() > 0) {
        // A kept link that stayed idle: closed without a word, as the keep-alive terms said.
        _finish();
        _link.teardown();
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

void LinkSession::_on_answered(bool keep) {
  _request.reset();
  // The answer on a kept link was left unflushed: it leaves from here, with this hand-over,
  // rather than the answering thread waking the core twice.
  if (keep) _flush_answer();
  if (_phase == Phase::finished) return;
  if (keep && !_peer_ended.load()) {
    _phase = Phase::awaiting;
    _deadline->arm(_settings.keep_alive_timeout);
    _tap->resume();  // the next request may be waiting already
    return;
  }
  _finish();
}

void LinkSession::_finish() {
  _phase = Phase::finished;
  _deadline->disarm();
  _tap->close();
}

// ---------------------------------------------------------------------------------------------
// Answering threads

void LinkSession::log(const std::string& line) {
  std::lock_guard lock(_log_mutex);
  write_line(LineStream::out, line);
}

void LinkSession::answered(const std::optional<std::string>& line, bool keep) {
  {
    std::lock_guard lock(_log_mutex);
    if (line) write_line(LineStream::out, *line);
    _answering = false;
    _retirable.reset();
    if (std::exchange(_closed_pending, false)) write_line(LineStream::out, "Closed: " + _link_text);
  }
  if (!_started.load()) return;
  _tap->post([self = shared_from_this(), keep] { self->_on_answered(keep); });
  // A stream that ended closes its tap, which then drops the work above. Its end came before
  // this look if the work was dropped, so the answer is flushed here then (twice is harmless).
  if (keep && _peer_ended.load()) _flush_answer();
}

void LinkSession::_flush_answer() noexcept {
  try {
    _writer->flush();
  } catch (const std::exception&) {
    // The link closed: its closed callback has the rest.
  }
}

// ---------------------------------------------------------------------------------------------
// Callback thread, and the server's

void LinkSession::closed() {
  std::lock_guard lock(_log_mutex);
  if (_answering) {
    _closed_pending = true;
    return;
  }
  write_line(LineStream::out, "Closed: " + _link_text);
}

void LinkSession::retire() {
  std::shared_ptr<RequestIO> request;
  {
    std::lock_guard lock(_log_mutex);
    request = _retirable;
  }
  // A handler waiting for its body wakes with the end of it.
  if (request) request->close();
  try {
    _link.teardown();
  } catch (const std::exception&) {
    // The stack is already gone, and the link with it.
  }
}

}  // namespace meshlark
