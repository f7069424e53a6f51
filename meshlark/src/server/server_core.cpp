#include "server/server_core.h"

#include <exception>
#include <mutex>
#include <string>
#include <variant>

#include "http/connection_headers.h"
#include "meshlark/errors.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/log_lines.h"
#include "meshlark/reticulum/identity_store.h"
#include "server/link_session.h"
#include "server/server_lifeline.h"

namespace meshlark {

namespace {

constexpr std::string_view kNone = "None";

// The request's URL once its head is complete. Its one later change, the Host header, can only
// come in the head, so there is no need to wait for the body.
URL request_url(RequestIO& request_io) {
  request_io.callbacks().wait_headers();
  auto url = request_io.callbacks().url();
  if (!url) throw InvalidStateError("No request target was received");
  return *std::move(url);
}

Response status_response(int status, std::string_view body) {
  return Response(status, std::nullopt, {}, to_bytes(body));
}

// The status for a request whose handler failed: the request's own fault (400 for bytes that are
// not HTTP or a body cut short, 408 for a body that stalled), else 500.
int failure_status(const RequestIO& request_io) {
  if (request_io.malformed()) return 400;
  if (request_io.read_timed_out()) return 408;
  return 500;
}

// The text of a failure, for the body of a 500.
std::string description_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(Response::reason_text(500));
  }
}

// Drops every Connection header of a response, however its name is written.
void drop_connection_headers(HeaderMap& headers) {
  std::vector<std::string> names;
  for (const auto& entry : headers) {
    if (to_lower_ascii(entry.name) == connection::header) names.push_back(entry.name);
  }
  for (const auto& name : names) headers.erase(name);
}

// The answer to HEAD names the length its body would have, where the handler gave a body whose
// length is known and named none.
void announce_length(Response& response) {
  if (response.headers.contains("content-length") || response.headers.contains("transfer-encoding")) return;
  if (const auto* source = std::get_if<std::shared_ptr<Reader>>(&response.body())) {
    if (const auto length = (*source)->length()) response.set_header("content-length", std::to_string(*length));
  }
}

LinkSession::Settings session_settings(const HttpServer::Options& options) {
  return {options.request_timeout.count(), options.read_timeout.count(), options.keep_alive_timeout.count(),
          options.max_requests_per_link};
}

}  // namespace

int refusal_status(const RequestIO& request_io) {
  const auto failure = request_io.failure();
  if (!failure) return 400;
  switch (failure->kind()) {
    case HttpParserError::Kind::target_too_long:
      return 414;
    case HttpParserError::Kind::head_too_large:
      return 431;
    default:
      return 400;
  }
}

ServerCore::ServerCore(int port, HttpServer::Options options)
    : _port(port),
      _options(std::move(options)),
      _identity_path(reticulum::identity_path_or_default(_options.identity_path)),
      _pool(_options.handler_threads, _options.queued_requests),
      _lifeline(std::make_shared<ServerLifeline>(*this)) {}

ServerCore::~ServerCore() {
  try {
    stop();
  } catch (const std::exception&) {
    // The stack went first; it took the destination's links with it.
  }
  _lifeline->retire();
}

reticulum::Identity ServerCore::load_or_create_identity() const {
  return reticulum::load_or_create_identity(_identity_path);
}

void ServerCore::start() {
  reticulum::Stack& stack = reticulum::stack_or_default(_options.stack);
  const reticulum::Identity identity = load_or_create_identity();
  // The same identity names the same destination, which links may still hold: keep it. Any
  // other replaces it, and the old one must go first, since one hash registers only once.
  if (!_destination || _destination->hash() != reticulum::http_destination_hash(identity, _port)) {
    _destination.reset();
    _destination.emplace(reticulum::http_destination(stack, identity, reticulum::Destination::IN, _port));
  }
  _running = true;
  _destination->set_link_established_callback([lifeline = _lifeline](reticulum::Link link) {
    if (auto server = lifeline->enter()) server->on_link_established(std::move(link));
  });
  _destination->accepts_links(true);
  _destination->announce();
}

void ServerCore::stop() {
  _running = false;
  if (_destination) _destination->accepts_links(false);
}

std::optional<std::string> ServerCore::destination_hash() const {
  if (!_destination) return std::nullopt;
  return _destination->hexhash();
}

void ServerCore::on_link_established(reticulum::Link link) {
  write_line(LineStream::out, "Connected: " + link.to_string());
  auto session = std::make_shared<LinkSession>(link, session_settings(_options), _lifeline);
  _lifeline->track(session);
  link.set_link_closed_callback([lifeline = _lifeline, weak = std::weak_ptr(session)](reticulum::Link) {
    if (auto closed = weak.lock()) {
      closed->closed();
      lifeline->untrack(closed.get());
    }
  });
  try {
    session->start();
  } catch (const std::exception& error) {
    // The link went while its streams were being opened; its closed callback has the rest.
    RNS::log("Could not serve " + link.to_string() + ": " + error.what(), reticulum::LOG_WARNING);
  }
}

// ---------------------------------------------------------------------------------------------
// Routes

void ServerCore::add_handler(std::string_view path, HandlerType handler, std::string_view method) {
  ParamSpec param_spec = _parse_path_params(path);
  std::unique_lock lock(_handlers_mutex);
  _handlers.set({to_upper_ascii(method), std::string(path), std::move(handler), std::move(param_spec)});
}

void ServerCore::set_default_handler(HandlerType handler) {
  std::unique_lock lock(_handlers_mutex);
  _default_handler = std::move(handler);
}

std::optional<HandlerMatch> ServerCore::get_handler(RequestIO& request_io) const {
  const std::string method = request_io.method();
  const std::optional<std::string> path = request_url(request_io).path;
  if (!path) return std::nullopt;
  std::shared_lock lock(_handlers_mutex);
  if (const auto* exact = _handlers.find(method, *path)) {
    return HandlerMatch{exact->handler, exact->param_spec, *path};
  }
  for (const auto& route : _handlers) {
    if (route.method == method && match_pattern(route.pattern, *path)) {
      return HandlerMatch{route.handler, route.param_spec, route.pattern};
    }
  }
  if (_default_handler) return HandlerMatch{_default_handler, {}, *path};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Answers, on handler threads

ServerCore::LinkFate ServerCore::_send(LinkSession& session, RequestIO* request_io, Response& response,
                                       bool reusable) {
  bool keep = false;
  // Only a request that names the link's fate gets an answer that does: a peer that predates
  // keep-alive gets the answer it always got, and never a second request read.
  const HeaderMap asked = request_io != nullptr && request_io->head_complete() ? request_io->callbacks().headers()
                                                                               : HeaderMap{};
  const bool wants_more = connection::has_token(asked, connection::keep_alive);
  const bool says_close = connection::has_token(asked, connection::close);
  if (wants_more || says_close) {
    reusable = reusable && !says_close;
    // A handler's own `connection: close` stands; any other Connection header is the server's.
    if (connection::has_token(response.headers, connection::close)) {
      reusable = false;
    } else {
      drop_connection_headers(response.headers);
    }
    const std::size_t left = session.requests_left();
    keep = reusable && is_running() && left > 0 && request_io->message_complete() && !request_io->malformed() &&
           !request_io->read_timed_out();
    if (!connection::present(response.headers)) {
      response.set_header(connection::header, std::string(keep ? connection::keep_alive : connection::close));
    }
    if (keep) {
      response.set_header(connection::keep_alive_header,
                          connection::keep_alive_value(_options.keep_alive_timeout, left));
    }
  }
  // On a kept link the session flushes the answer on the core with its notice that the answer
  // was written: one hand-over to the core per answer, not two.
  const auto after = keep ? reticulum::AfterMessage::held : reticulum::AfterMessage::more;
  if (request_io != nullptr && request_io->head_complete() && request_io->method() == "HEAD") {
    // The answer to HEAD is its head alone, whatever body the handler gave it: a body would be
    // read as the start of the next answer on a kept link.
    announce_length(response);
    reticulum::write_head(session.writer(), response, after);
  } else {
    reticulum::write_message(session.writer(), response, after);
  }
  if (keep) return LinkFate::kept;
  // An answer that says close ends the link itself: the peer knows keep-alive, and may wait.
  return connection::has_token(response.headers, connection::close) ? LinkFate::ended : LinkFate::unread;
}

void ServerCore::_end_link(LinkSession& session, bool may_block) {
  if (may_block) {
    reticulum::teardown_when_delivered(session.link(), session.settings().read_timeout);
  } else {
    session.link().teardown();
  }
}

void ServerCore::refuse(LinkSession& session, RequestIO* request_io, int status, bool may_block) {
  std::string method;
  std::optional<URL> url;
  if (request_io != nullptr) {
    request_io->close();
    // The request line as far as it came; once closed, the stream answers without waiting.
    method = request_io->method();
    url = request_io->callbacks().url();
  }
  const std::string line = session.link_text() + " " + (method.empty() ? std::string(kNone) : method) + " " +
                           (url && url->path ? *url->path : std::string(kNone));
  Response response = status_response(status, Response::reason_text(status));
  LinkFate fate = LinkFate::unread;
  try {
    fate = _send(session, request_io, response, false);
  } catch (...) {
    session.answered(std::nullopt, false);
    throw;
  }
  session.answered(line + " " + std::to_string(status), false);
  // A peer that sends no request has the link only until it has the answer. On the core (a 503)
  // a link the answer closes is left to the peer, since tearing it down at once could lose it.
  if (status == 408 || (fate == LinkFate::ended && may_block)) _end_link(session, may_block);
}

void ServerCore::report_no_request(LinkSession& session) {
  write_line(LineStream::err, "Request on " + session.link_text() + " failed: No request target was received");
}

void ServerCore::serve(LinkSession& session, RequestIO& request_io) {
  const std::string method = request_io.method();
  const std::optional<std::string> path = request_url(request_io).path;
  const std::string line = session.link_text() + " " + method + " " + path.value_or(std::string(kNone));
  session.log(line);

  const auto answer_status = [&](int status, std::string_view body) {
    request_io.close();
    Response response = status_response(status, body);
    LinkFate fate = LinkFate::unread;
    try {
      fate = _send(session, &request_io, response, true);
    } catch (...) {
      session.answered(std::nullopt, false);
      throw;
    }
    session.answered(line + " " + std::to_string(status), fate == LinkFate::kept);
    if (fate == LinkFate::ended) _end_link(session, true);
  };

  const auto match = get_handler(request_io);
  if (!match) {
    answer_status(404, "Not Found");
    return;
  }
  PathParams params;
  try {
    params = extract_params(match->pattern, *path, match->param_spec);
  } catch (const std::logic_error&) {
    // A segment that does not convert, or a placeholder-like segment in a path taken by the
    // exact lookup or the default handler: the client's path is at fault.
    answer_status(400, "Bad Request");
    return;
  }
  _dispatch(session, line, request_io, *match, params);
}

void ServerCore::_dispatch(LinkSession& session, const std::string& line, RequestIO& request_io,
                           const HandlerMatch& match, const PathParams& params) {
  Response response(200);
  std::exception_ptr failure;
  std::optional<LinkFate> fate;  // set once an answer was written
  int status = 0;
  const std::size_t taken_before = session.writer().bytes_taken();
  try {
    HandlerResult result = match.handler(request_io, response, params);
    request_io.close();
    if (auto* sequence = std::get_if<Generator<>>(&result)) {
      consume_generator(std::move(*sequence));
    } else if (auto* async_sequence = std::get_if<AsyncGenerator<>>(&result)) {
      consume_async_generator(std::move(*async_sequence));
    }
    // A body that turned out not to be HTTP, or was cut short, while the handler read it is
    // answered below, whatever the handler made of it.
    if (!request_io.malformed()) {
      status = response.status;
      fate = _send(session, &request_io, response, true);
    }
  } catch (...) {
    // Whatever was thrown, std::exception or not, is answered.
    failure = std::current_exception();
  }
  request_io.close();
  if (!fate && session.writer().bytes_taken() != taken_before) {
    // The answer failed after part of it was written (its body's source broke): a second answer
    // would be read as the rest of it. What was written goes, then the link ends, so the client
    // sees the answer cut short.
    status = response.status;
    fate = LinkFate::ended;
    try {
      session.writer().flush();
    } catch (const std::exception&) {
      // The link is gone already: the client sees the cut all the same.
    }
  }
  if (!fate) {
    status = failure_status(request_io);
    Response fallback =
        status_response(status, status == 500 ? description_of(failure) : std::string(Response::reason_text(status)));
    try {
      fate = _send(session, &request_io, fallback, status == 500);
    } catch (...) {
      session.answered(std::nullopt, false);
      throw;
    }
  }
  session.answered(line + " " + std::to_string(status), *fate == LinkFate::kept);
  // A body that stalled past the read time-out: the peer, or its link, is failing.
  if (*fate == LinkFate::ended || request_io.read_timed_out()) _end_link(session, true);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace meshlark
