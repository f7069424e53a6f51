#include "meshlark/gateway/reverse_proxy.h"

#include <atomic>
#include <memory>
#include <thread>

#include "gateway/forwarding.h"
#include "gateway/tcp_stream.h"
#include "meshlark/errors.h"
#include "meshlark/http/request.h"
#include "meshlark/http/wire_text.h"

namespace meshlark::gateway {

namespace {

struct Origin {
  std::string host;  // as the resolver takes it: an IPv6 literal without its brackets
  std::uint16_t port = 80;
  std::string text;  // for messages
};

Origin parse_origin(std::string_view text) {
  URL url;
  try {
    url = parse_url(text);
  } catch (const InvalidValueError&) {
    throw InvalidValueError("Not an http://HOST:PORT address: " + std::string(text));
  }
  if (!url.schema || to_lower_ascii(*url.schema) != "http" || !url.host || url.host->empty() ||
      url.userinfo || url.query || url.fragment || (url.path && *url.path != "/")) {
    throw InvalidValueError("Not an http://HOST:PORT address: " + std::string(text));
  }
  Origin origin;
  origin.host = *url.host;
  if (origin.host.starts_with('[') && origin.host.ends_with(']')) {
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  }
  origin.port = url.port.value_or(80);
  origin.text = "http://" + *url.host + ":" + std::to_string(origin.port);
  return origin;
}

// One request to the web server on a connection of its own. The response is read on a thread
// of the exchange's, started once the request has gone; the object lives until the response
// body has been passed on.
class LocalExchange {
 public:
  LocalExchange(const Origin& origin, const ReverseProxyOptions& options, std::string_view method)
      : _timeout(options.io_timeout),
        _stream(connect_tcp(origin.host, origin.port, options.connect_timeout)),
        _writer(*_stream, options.io_timeout),
        _response(method) {
    const double seconds = std::chrono::duration<double>(_timeout).count();
    _response.set_timeouts(seconds, seconds);
  }
  ~LocalExchange() {
    _stop = true;
    _stream->shutdown();
    _response.close();
    if (_reading.joinable()) _reading.join();
  }
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  // Where the request is written.
  [[nodiscard]] TcpWriter& writer() noexcept { return _writer; }
  [[nodiscard]] ResponseIO& response() noexcept { return _response; }

  // Reads the response from here on. It starts only once the request is written: the
  // server's silence counts from then, however long the request body took to arrive.
  void start_reading() {
    _reading = std::thread([this] {
      Bytes pending;
      const FeedEnd end = feed_message(*_stream, _response, pending, _timeout, _stop);
      _silent = end == FeedEnd::timed_out;  // before the end wakes the handler
      end_input(_response, end);
    });
  }

  // Whether the response ended because the server went silent.
  [[nodiscard]] bool silent() const noexcept { return _silent; }

 private:
  const Milliseconds _timeout;
  const std::unique_ptr<TcpStream> _stream;
  TcpWriter _writer;
  ResponseIO _response;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _silent{false};
  std::thread _reading;
};

void pass_to_origin(const Origin& origin, const ReverseProxyOptions& options, RequestIO& request,
                    Response& response) {
  const std::string method = request.method();
  const URL url = request.callbacks().url().value_or(URL{});
  const HeaderMap headers = request.headers();

  std::shared_ptr<LocalExchange> exchange;
  try {
    exchange = std::make_shared<LocalExchange>(origin, options, method);
  } catch (const std::exception& error) {
    response = error_page(502, "The web server at " + origin.text + " cannot be reached: " + error.what());
    return;
  }

  Request outgoing(method, URL{.path = url.path.value_or("/"), .query = url.query},
                   joined_header_pairs(end_to_end_headers(headers)));
  if (!headers.contains("host")) outgoing.set_header("host", origin.text.substr(7));
  // One request per connection: the server's end of the response is the connection's end.
  outgoing.set_header("connection", "close");
  const MessageFraming framing = request.framing();
  if (request_has_body(framing)) {
    outgoing.body(std::shared_ptr<Reader>(
        std::make_shared<ForwardedBody>(request, nullptr, framing.content_length, &exchange->writer())));
  }
  std::string sending_failed;
  try {
    outgoing.sendto(exchange->writer());  // without a body, the head alone
  } catch (const std::exception& error) {
    // The server may have answered without reading everything (413, say): its answer counts.
    sending_failed = std::string(" (sending the request failed: ") + error.what() + ")";
  }
  exchange->start_reading();

  ResponseIO& answer = exchange->response();
  int status = 0;
  const auto silent = [&] {
    return error_page(504, "The web server at " + origin.text + " did not answer in time" + sending_failed + ".");
  };
  try {
    status = answer.status();
  } catch (const TransportError&) {
    response = silent();
    return;
  } catch (const std::logic_error&) {
    response = exchange->silent() ? silent()
                                  : error_page(502, "The web server at " + origin.text +
                                                        " closed the connection without an answer" +
                                                        sending_failed + ".");
    return;
  }
  response.status = status;
  response.reason = answer.reason();  // when the server gave none, the standard one
  const HeaderMap received = answer.headers();
  copy_headers(end_to_end_headers(received), response);
  if (response_has_body(method, status)) {
    response.body(std::shared_ptr<Reader>(
        std::make_shared<ForwardedBody>(answer, exchange, answer.framing().content_length)));
  }
}

}  // namespace

HandlerType reverse_proxy(std::string_view origin_text, ReverseProxyOptions options) {
  auto origin = std::make_shared<const Origin>(parse_origin(origin_text));
  return [origin, options](RequestIO& request, Response& response, const PathParams&) {
    pass_to_origin(*origin, options, request, response);
  };
}

}  // namespace meshlark::gateway
