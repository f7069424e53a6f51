// Route registration, handler lookup and the request dispatcher of HttpServer.
#include <exception>
#include <mutex>
#include <thread>

#include "meshlark/compat/errors.h"
#include "meshlark/compat/lines.h"
#include "meshlark/compat/text.h"
#include "meshlark/server/http_server.h"

namespace meshlark {

namespace {

constexpr std::string_view kNone = "None";

// The request's URL once its head is complete. Its one later change, the Host header, can only
// come in the head, so there is no need to wait for the body (which flows only once a handler
// reads it, and so would never come for a request without a Host header).
URL request_url(RequestIO& request_io) {
  request_io.callbacks().wait_headers();
  auto url = request_io.callbacks().url();
  if (!url) throw InvalidStateError("No request target was received");
  return *std::move(url);
}

void send_status(reticulum::ChannelWriter& writer, int status, std::string_view body) {
  Response response(status, std::nullopt, {}, to_bytes(body));
  reticulum::write_message(writer, response);
}

// The status for a request the parser refused: the limit it passed, else 400.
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

// Writes the response on a thread of its own once the sequence has finished, and waits for it.
void transmit_after_sequence(Response& response, reticulum::ChannelWriter& writer) {
  std::exception_ptr failure;
  std::thread transmission([&] {
    try {
      reticulum::write_message(writer, response);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  transmission.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

HttpServer::RouteRegistration HttpServer::route(std::string path, std::string method) {
  return RouteRegistration(*this, std::move(path), std::move(method));
}

void HttpServer::add_handler(std::string_view path, HandlerType handler, std::string_view method) {
  ParamSpec param_spec = _parse_path_params(path);
  std::unique_lock lock(_handlers_mutex);
  _handlers.set({to_upper_ascii(method), std::string(path), std::move(handler),
                 std::move(param_spec)});
}

void HttpServer::set_default_handler(HandlerType handler) {
  std::unique_lock lock(_handlers_mutex);
  _default_handler = std::move(handler);
}

std::optional<HandlerMatch> HttpServer::get_handler(RequestIO& request_io) const {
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

void HttpServer::_refuse(const std::string& link_text, RequestIO& request_io,
                         reticulum::ChannelWriter& writer, int status) {
  request_io.close();
  // The request line as far as it came; once closed, the stream answers without waiting.
  std::string method = request_io.method();
  const auto url = request_io.callbacks().url();
  const std::string line = link_text + " " + (method.empty() ? std::string(kNone) : method) + " " +
                           (url && url->path ? *url->path : std::string(kNone));
  send_status(writer, status, Response::reason_text(status));
  write_line(LineStream::out, line + " " + std::to_string(status));
}

void HttpServer::handle_request(reticulum::Link link, RequestIO& request_io,
                                reticulum::ChannelWriter& writer) {
  const std::string link_text = link.to_string();
  if (!request_io.callbacks().wait_headers(_request_timeout)) {
    _refuse(link_text, request_io, writer, 408);
    // A peer that sends no request has the link only until it has the answer.
    reticulum::teardown_when_delivered(link, _read_timeout);
    return;
  }
  if (request_io.malformed()) {
    _refuse(link_text, request_io, writer, refusal_status(request_io));
    return;
  }

  const std::string method = request_io.method();
  const std::optional<std::string> path = request_url(request_io).path;
  const std::string line = link_text + " " + method + " " + path.value_or(std::string(kNone));
  write_line(LineStream::out, line);

  const auto match = get_handler(request_io);
  if (!match) {
    request_io.close();
    send_status(writer, 404, "Not Found");
    write_line(LineStream::out, line + " 404");
    return;
  }

  PathParams params;
  try {
    params = extract_params(match->pattern, *path, match->param_spec);
  } catch (const std::logic_error&) {
    // A segment that does not convert, or a placeholder-like segment in a path taken by the
    // exact lookup or the default handler: the client's path is at fault.
    request_io.close();
    send_status(writer, 400, "Bad Request");
    write_line(LineStream::out, line + " 400");
    return;
  }
  _dispatch(link, line, request_io, writer, *match, params);
}

void HttpServer::_dispatch(reticulum::Link& link, const std::string& line, RequestIO& request_io,
                           reticulum::ChannelWriter& writer, const HandlerMatch& match,
                           const PathParams& params) {
  Response response(200);
  std::exception_ptr failure;
  std::optional<int> answered;
  const std::size_t taken_before = writer.bytes_taken();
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
      if (std::holds_alternative<std::monostate>(result)) {
        reticulum::write_message(writer, response);
      } else {
        transmit_after_sequence(response, writer);
      }
      answered = response.status;
    }
  } catch (...) {
    // Whatever was thrown, std::exception or not, is answered.
    failure = std::current_exception();
  }
  request_io.close();
  if (!answered && writer.bytes_taken() != taken_before) {
    // The response failed after part of it was written (its body's source broke): a second
    // answer would be read as the rest of it. What was written goes, then the link ends, so the
    // client sees the response cut short.
    answered = response.status;
    try {
      writer.flush();
    } catch (const std::exception&) {
      // The link is gone already: the client sees the cut all the same.
    }
    reticulum::teardown_when_delivered(link, _read_timeout);
  }
  if (!answered) {
    const int status = failure_status(request_io);
    send_status(writer, status,
                status == 500 ? description_of(failure) : std::string(Response::reason_text(status)));
    answered = status;
  }
  write_line(LineStream::out, line + " " + std::to_string(*answered));
  // A body that stalled past the read time-out: the peer, or its link, is failing.
  if (request_io.read_timed_out()) reticulum::teardown_when_delivered(link, _read_timeout);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace meshlark
