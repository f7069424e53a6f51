#include "meshlark/gateway/reverse_proxy.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/forwarding.h"
#include "gateway/origin_connections.h"
#include "gateway/tcp_stream.h"
#include "http/local_reference.h"
#include "http/methods.h"
#include "meshlark/errors.h"
#include "meshlark/http/request.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/log_lines.h"

namespace meshlark::gateway {

namespace {

struct Origin {
  std::string host;  // as the resolver takes it: an IPv6 literal without its brackets
  std::uint16_t port = 80;
  std::string authority;  // host[:port] as a URL writes it
  std::string text;       // for the log

  // Whether an absolute URL points at this server (a link it wrote with its own address).
  [[nodiscard]] bool addressed_by(const URL& url) const {
    if (!url.schema || to_lower_ascii(*url.schema) != "http" || !url.host) return false;
    std::string named = to_lower_ascii(*url.host);
    if (named.starts_with('[') && named.ends_with(']')) named = named.substr(1, named.size() - 2);
    return named == to_lower_ascii(host) && url.port.value_or(80) == port;
  }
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
  origin.authority = *url.host + (origin.port == 80 ? "" : ":" + std::to_string(origin.port));
  origin.text = "http://" + *url.host + ":" + std::to_string(origin.port);
  return origin;
}

// A link the web server wrote with its own address (Location, Content-Location) made to lead
// to the same place through the published site: the reference from its path on, which the
// client resolves against the site's address. Anything else is left as the server wrote it.
std::string rewritten_reference(const Origin& origin, const std::string& value) {
  URL url;
  try {
    url = parse_url(value);
  } catch (const InvalidValueError&) {
    return value;  // relative, or not a URL at all
  }
  if (!origin.addressed_by(url)) return value;
  return local_reference(url.path.value_or("/"), url.query, url.fragment);
}

void rewrite_references(const Origin& origin, Response& response) {
  for (const char* name : {"location", "content-location"}) {
    if (auto* values = response.headers.find(name)) {
      for (auto& value : *values) value = rewritten_reference(origin, value);
    }
  }
}

// One request to the web server on a connection kept from an earlier one or opened for it. The
// response is read on a thread of the exchange's, started once the request has gone; the object
// lives until the response body has been passed on; the connection goes back for the next
// request as soon as the response came whole, when the server keeps it open.
class LocalExchange {
 public:
  LocalExchange(std::shared_ptr<OriginConnections> connections, std::unique_ptr<TcpStream> stream,
                const ReverseProxyOptions& options, std::string_view method)
      : _connections(std::move(connections)),
        _timeout(options.io_timeout),
        _stream(std::move(stream)),
        _writer(*_stream, options.io_timeout),
        _response(method) {
    const double seconds = std::chrono::duration<double>(_timeout).count();
    _response.set_timeouts(seconds, seconds);
  }
  ~LocalExchange() {
    {
      std::lock_guard lock(_mutex);
      _abandoned = true;
      if (_stream) _stream->shutdown();  // wakes the reading thread
    }
    _stop = true;
    _response.close();
    if (_reading.joinable()) _reading.join();
  }
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  // Where the request is written.
  [[nodiscard]] TcpWriter& writer() noexcept { return _writer; }
  [[nodiscard]] ResponseIO& response() noexcept { return _response; }

  // Reads the response from here on. It starts only once the request is written (`sent_whole`
  // says whether all of it went): the server's silence counts from then, however long the
  // request body took to arrive.
  void start_reading(bool sent_whole) {
    // The connection goes back as the response completes, before its reader can see the end:
    // a client that then sends its next request finds it. Nothing more is read from it here.
    _response.set_complete_function([this, sent_whole] {
      if (!sent_whole || !_response.framing().keep_alive) return;
      std::lock_guard lock(_mutex);
      if (!_abandoned) _connections->give_back(std::move(_stream));
    });
    // Read through a reference taken now: once given back, the connection is the pool's, and
    // the feed reads nothing more from it.
    _reading = std::thread([this, &connection = *_stream] {
      Bytes pending;
      const FeedEnd end = feed_message(connection, _response, pending, _timeout, _stop);
      _silent = end == FeedEnd::timed_out;  // before the end wakes the handler
      _nothing_came = end == FeedEnd::closed && !_response.callbacks().ready_event.is_set();
      end_input(_response, end);
    });
  }

  // Whether the response ended because the server went silent.
  [[nodiscard]] bool silent() const noexcept { return _silent; }
  // Whether the server closed the connection before any byte of a response.
  [[nodiscard]] bool nothing_came() const noexcept { return _nothing_came; }

 private:
  const std::shared_ptr<OriginConnections> _connections;
  const Milliseconds _timeout;
  std::unique_ptr<TcpStream> _stream;
  TcpWriter _writer;
  ResponseIO _response;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _silent{false};
  std::atomic<bool> _nothing_came{false};
  std::mutex _mutex;  // over `_stream` once the reading started, and `_abandoned`
  bool _abandoned = false;  // the exchange is ending: the reading thread gives nothing back
  std::thread _reading;
};

class PublishedServer {
 public:
  PublishedServer(Origin origin, ReverseProxyOptions options)
      : _origin(std::move(origin)),
        _options(options),
        _connections(std::make_shared<OriginConnections>(_origin.host, _origin.port, options.connect_timeout,
                                                         options.kept_connections)) {}

  void answer(RequestIO& request, Response& response) const;

 private:
  // A short page for what went wrong, which names no address behind the site; the log line
  // gives the detail to whoever runs it.
  Response failure(int status, const std::string& page_text, const std::string& detail) const {
    write_line(LineStream::err, "Reverse proxy to " + _origin.text + ": " + detail);
    return error_page(status, page_text);
  }

  const Origin _origin;
  const ReverseProxyOptions _options;
  const std::shared_ptr<OriginConnections> _connections;
};

void PublishedServer::answer(RequestIO& request, Response& response) const {
  const std::string method = request.method();
  const URL url = request.callbacks().url().value_or(URL{});
  const HeaderMap headers = request.headers();
  const bool has_body = request_has_body(request.framing());
  // A request that can go again goes again once when a kept connection turned out closed.
  const bool retryable = is_idempotent(method) && !has_body;

  for (bool first_try = true;; first_try = false) {
    std::shared_ptr<LocalExchange> exchange;
    bool kept = false;
    try {
      auto stream = first_try ? _connections->take() : nullptr;
      kept = stream != nullptr;
      if (!stream) stream = _connections->open();
      exchange = std::make_shared<LocalExchange>(_connections, std::move(stream), _options, method);
    } catch (const std::exception& error) {
      response = failure(502, "The web server behind this site cannot be reached.", error.what());
      return;
    }

    Request outgoing(method, URL{.path = url.path.value_or("/"), .query = url.query},
                     joined_header_pairs(end_to_end_headers(headers)));
    if (!headers.contains("host")) outgoing.set_header("host", _origin.authority);
    if (has_body) {
      outgoing.body(std::shared_ptr<Reader>(
          std::make_shared<ForwardedBody>(request, nullptr, request.framing().content_length, &exchange->writer())));
    }
    std::string sending_failed;
    try {
      outgoing.sendto(exchange->writer());  // without a body, the head alone
    } catch (const std::exception& error) {
      // The server may have answered without reading everything (413, say): its answer counts.
      sending_failed = std::string(" (sending the request failed: ") + error.what() + ")";
    }
    exchange->start_reading(sending_failed.empty());

    ResponseIO& answer = exchange->response();
    int status = 0;
    try {
      status = answer.status();
    } catch (const TransportError&) {
      response = failure(504, "The web server behind this site did not answer in time.", "no answer" + sending_failed);
      return;
    } catch (const std::logic_error& error) {
      if (kept && retryable && exchange->nothing_came()) continue;
      response = exchange->silent()
                     ? failure(504, "The web server behind this site did not answer in time.",
                               "no answer" + sending_failed)
                     : failure(502, "The web server behind this site closed the connection without an answer.",
                               std::string(error.what()) + sending_failed);
      return;
    }
    response.status = status;
    response.reason = answer.reason();  // when the server gave none, the standard one
    copy_headers(end_to_end_headers(answer.headers()), response);
    rewrite_references(_origin, response);
    if (response_has_body(method, status)) {
      response.body(std::shared_ptr<Reader>(
          std::make_shared<ForwardedBody>(answer, exchange, answer.framing().content_length)));
    }
    return;
  }
}

}  // namespace

HandlerType reverse_proxy(std::string_view origin_text, ReverseProxyOptions options) {
  auto server = std::make_shared<const PublishedServer>(parse_origin(origin_text), options);
  return [server](RequestIO& request, Response& response, const PathParams&) { server->answer(request, response); };
}

}  // namespace meshlark::gateway
