/*
 * Serves HTTP over Reticulum links. start registers a destination derived from the identity and
 * port, accepts links and announces it. Each new link gets a session tracked by a shared lifeline,
 * and callbacks reach the core only through that lifeline. Routes, the default handler and
 * response filters sit behind a shared mutex, so they can be written while handler threads read
 * them. dispatch runs on a handler thread: it picks a route, converts the path parameters, runs
 * the handler, drives any sequence the handler returned, and captures whatever was thrown.
 */
#include "server/server_core.h"

#include <exception>
#include <mutex>
#include <string>
#include <variant>

#include "io/link_byte_stream.h"
#include "meshlark/errors.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/reticulum/identity_store.h"
#include "server/destination_claim.h"
#include "server/server_lifeline.h"
#include "server/server_session.h"

namespace meshlark {

namespace {

Response status_response(int status, std::string_view body) {
  return Response(status, std::nullopt, {}, to_bytes(body));
}

ServerSession::Settings session_settings(const HttpServer::Options& options) {
  return {options.request_timeout.count(), options.read_timeout.count(), options.keep_alive_timeout.count(),
          options.max_requests_per_link, options.log};
}

// The options with the standard log where they name none.
HttpServer::Options with_log(HttpServer::Options options) {
  if (!options.log) options.log = standard_server_log;
  return options;
}

}  // namespace

// Blocks until the request head has arrived; a head without a target throws InvalidStateError.
URL request_url(RequestIO& request_io) {
  request_io.callbacks().wait_headers();
  auto url = request_io.callbacks().url();
  if (!url) throw InvalidStateError("No request target was received");
  return *std::move(url);
}

// 400 when the request recorded no failure, otherwise the failure's own refusal status.
int refusal_status(const RequestIO& request_io) {
  const auto failure = request_io.failure();
  return failure ? failure->refusal_status() : 400;
}

ServerCore::ServerCore(int port, HttpServer::Options options)
    : _port(port),
      _options(with_log(std::move(options))),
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
  const Bytes hash = reticulum::http_destination_hash(identity, _port);
  // The same identity names the same destination, which links may still hold: keep it. Any
  // other replaces it, and the old one must go first, since one hash registers only once.
  if (!_destination || _destination->hash() != hash) {
    _destination.reset();
    _claim.reset();
    _claim.emplace(stack, hash, "HTTP." + std::to_string(_port) + " of the identity " + _identity_path);
    _destination.emplace(reticulum::http_destination(stack, identity, reticulum::Destination::IN, _port));
  }
  _running = true;
  // The callback captures the lifeline rather than this, and reaches the server only through what
  // enter() returns.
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

// "Connected: " is logged before the session exists, so it comes before any line the session logs.
void ServerCore::on_link_established(reticulum::Link link) {
  _options.log(ServerLogKind::access, "Connected: " + link.to_string());
  auto session =
      std::make_shared<ServerSession>(std::make_shared<io::LinkByteStream>(link), session_settings(_options), _lifeline);
  _lifeline->track(session);
  // The callback holds only a weak pointer, so the link does not keep its session alive; once the
  // session is gone, a late close does nothing.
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
  // The spec is parsed before the lock is taken, so a malformed pattern throws without changing
  // the table.
  ParamSpec param_spec = _parse_path_params(path);
  std::unique_lock lock(_handlers_mutex);
  // Methods are stored upper-case, so "get" registers GET, and request methods are compared as
  // given.
  _handlers.set({to_upper_ascii(method), std::string(path), std::move(handler), std::move(param_spec)});
}

void ServerCore::set_default_handler(HandlerType handler) {
  std::unique_lock lock(_handlers_mutex);
  _default_handler = std::move(handler);
}

// The exact lookup comes first and reports the path itself as its pattern, so "/user/me" wins over
// "/user/{id}". A request without a path gets no handler.
std::optional<HandlerMatch> ServerCore::get_handler(RequestIO& request_io) const {
  const std::string method = request_io.method();
  const std::optional<std::string> path = request_url(request_io).path;
  if (!path) return std::nullopt;
  std::shared_lock lock(_handlers_mutex);
  if (const auto* exact = _handlers.find(method, *path)) {
    return HandlerMatch{exact->handler, exact->param_spec, *path};
  }
  // Patterns are tried in the order their keys were first set, and the first match wins.
  for (const auto& route : _handlers) {
    if (route.method == method && match_pattern(route.pattern, *path)) {
      return HandlerMatch{route.handler, route.param_spec, route.pattern};
    }
  }
  // The default handler gets no parameter spec.
  if (_default_handler) return HandlerMatch{_default_handler, {}, *path};
  return std::nullopt;
}

void ServerCore::add_response_filter(ResponseFilter filter) {
  std::unique_lock lock(_handlers_mutex);
  _filters.push_back(std::move(filter));
}

void ServerCore::filter_response(RequestIO& request_io, Response& response) const {
  std::shared_lock lock(_handlers_mutex);
  for (const auto& filter : _filters) filter(request_io, response);
}

// ---------------------------------------------------------------------------------------------
// Dispatch, on handler threads

ServerCore::Dispatched ServerCore::dispatch(RequestIO& request_io, const std::optional<std::string>& path) {
  const auto match = get_handler(request_io);
  if (!match) return {.response = status_response(404, "Not Found")};
  PathParams params;
  try {
    params = extract_params(match->pattern, *path, match->param_spec);
  } catch (const std::logic_error&) {
    // A segment that does not convert, or a placeholder-like segment in a path taken by the
    // exact lookup or the default handler: the client's path is at fault.
    return {.response = status_response(400, "Bad Request")};
  }
  // handled is set before the handler runs, so a handler that throws still counts as handled, with
  // its exception in failure.
  Dispatched dispatched{.handled = true};
  try {
    HandlerResult result = match->handler(request_io, dispatched.response, params);
    // The request is closed once the handler returns and before any returned generator or async
    // sequence is driven to its end.
    request_io.close();
    if (auto* sequence = std::get_if<Generator<>>(&result)) {
      consume_generator(std::move(*sequence));
    } else if (auto* async_sequence = std::get_if<AsyncSequence>(&result)) {
      async_sequence->drive_to_end();
    }
  } catch (...) {
    // Whatever was thrown, std::exception or not, is answered.
    dispatched.failure = std::current_exception();
  }
  return dispatched;
}

}  // namespace meshlark
