#include "meshlark/gateway/forward_proxy.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "gateway/forwarding.h"
#include "gateway/http_cache.h"
#include "gateway/rns_upstream.h"
#include "gateway/tcp_stream.h"
#include "http/keep_alive.h"
#include "meshlark/errors.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/log_lines.h"

namespace meshlark::gateway {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection that is closed after its last response still gets this long, and this many
// bytes, to finish sending what it had started, so the response reaches it whole.
constexpr Milliseconds kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 1 << 20;

constexpr const char* kNoTunnels =
    "This proxy opens no tunnels (CONNECT): it serves http://<destination hash>.rns/ addresses only. "
    "Set it as the browser's proxy for HTTP alone, so that https:// sites are reached without it.";
constexpr const char* kTryAgain = "Reload the page to try again.";

// One request on a browser connection, shared by the thread that reads it and the one that
// answers it.
struct Exchange {
  // Fails (malformed()) when the request is not HTTP or did not arrive whole.
  std::shared_ptr<RequestIO> request = std::make_shared<RequestIO>();
  // Raised by the answering side (or a stopping proxy): read no more of this connection.
  std::atomic<bool> stop{false};
  // The connection ends after this answer.
  std::atomic<bool> close_after{false};

  std::mutex response_mutex;
  std::shared_ptr<ResponseIO> response;  // while it is relayed, so a stop can end it
};

bool expects_continue(const HeaderMap& headers) {
  const auto* values = headers.find("expect");
  return values && !values->empty() && to_lower_ascii(values->front()) == "100-continue";
}

// A wait that ran out (path, link, status line, body) is a gateway time-out; any other
// transport failure a bad gateway.
int status_for(const TransportError& error) {
  const bool timed_out = dynamic_cast<const PathNotFoundError*>(&error) != nullptr ||
                         dynamic_cast<const ConnectTimeoutError*>(&error) != nullptr ||
                         dynamic_cast<const ReadTimeoutError*>(&error) != nullptr;
  return timed_out ? 504 : 502;
}

// Text from the connection as it may go into a log line: printable ASCII, anything else "?".
std::string printable(std::string text) {
  for (char& c : text) {
    if (c <= ' ' || c > '~') c = '?';
  }
  return text;
}

// What the browser's user can do about a failed exchange with a site.
std::string what_to_try(const std::exception* error) {
  if (dynamic_cast<const PathNotFoundError*>(error) != nullptr) {
    return "No path to it became known: the site may be offline, or beyond the networks this machine's "
           "Reticulum interfaces reach (meshlark-status lists them). A distant site's path can take a while "
           "to arrive: " + std::string(kTryAgain);
  }
  if (dynamic_cast<const ConnectTimeoutError*>(error) != nullptr) {
    return "A path is known, but no link came up in time: the site, or a hop on the way, may be slow or busy. " +
           std::string(kTryAgain);
  }
  if (dynamic_cast<const ReadTimeoutError*>(error) != nullptr) {
    return "The site took too long to answer. " + std::string(kTryAgain);
  }
  return "The site may have gone offline or closed the link. " + std::string(kTryAgain);
}

std::string site_name(const RnsSite& site) {
  return reticulum::hex(site.destination) + ".rns" + (site.port == 80 ? "" : ":" + std::to_string(site.port));
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<HttpCache> open_cache(const ForwardProxyOptions& options) {
  if (!options.cache_directory || options.cache_size == 0) return nullptr;
  return std::make_unique<HttpCache>(HttpCache::Options{*options.cache_directory, options.cache_size});
}

// Whether the browser's own conditional request is met by what the cache holds.
bool not_modified_for(const HeaderMap& request_headers, const CachedAnswer& answer) {
  const auto etag = answer.header("etag");
  if (const auto* wanted = request_headers.find("if-none-match")) {
    if (!etag) return false;
    for (const auto& value : *wanted) {
      if (value == "*" || value.find(*etag) != std::string::npos) return true;
    }
    return false;
  }
  const auto* since = request_headers.find("if-modified-since");
  const auto modified = answer.header("last-modified");
  if (since == nullptr || since->empty() || !modified) return false;
  const auto since_time = parse_http_date(since->front());
  const auto modified_time = parse_http_date(*modified);
  return since_time && modified_time && *modified_time <= *since_time;
}

// A response body relayed to the browser and, up to a limit, kept for the cache.
class RecordedBody final : public Reader {
 public:
  RecordedBody(std::shared_ptr<Reader> source, std::size_t limit) : _source(std::move(source)), _limit(limit) {}
  Bytes read(std::ptrdiff_t size) override {
    Bytes piece = _source->read(size);
    if (piece.empty()) {
      _ended = true;
    } else if (!_overflowed) {
      _overflowed = _recorded.size() + piece.size() > _limit;
      if (_overflowed) {
        Bytes().swap(_recorded);
      } else {
        _recorded.insert(_recorded.end(), piece.begin(), piece.end());
      }
    }
    return piece;
  }
  std::optional<std::size_t> length() override { return _source->length(); }
  // The whole body, once it was read to its end within the limit.
  std::optional<Bytes> recorded() {
    const auto length = _source->length();
    const bool whole = _ended || (length && *length == _recorded.size());
    return whole && !_overflowed ? std::optional(std::move(_recorded)) : std::nullopt;
  }

 private:
  std::shared_ptr<Reader> _source;
  const std::size_t _limit;
  Bytes _recorded;
  bool _ended = false;
  bool _overflowed = false;
};

}  // namespace

struct ForwardProxy::Impl : std::enable_shared_from_this<ForwardProxy::Impl> {
  explicit Impl(ForwardProxyOptions given)
      : options(std::move(given)),
        upstream(RnsUpstream::Options{options.identity_path, options.connect_timeout,
                                      options.request_timeout, options.read_timeout, options.stack}),
        cache(open_cache(options)) {}

  class Connection;

  void accept_next();
  void admit(asio::ip::tcp::socket socket);
  // Under `mutex`: the connection a newcomer from `address` replaces (see the options), nullptr
  // when it may simply join; `refused` when it may not join at all.
  std::shared_ptr<Connection> make_room(const std::string& address, bool& refused);
  void finished(const std::shared_ptr<Connection>& connection);

  const ForwardProxyOptions options;
  RnsUpstream upstream;
  const std::unique_ptr<HttpCache> cache;  // nullptr: answers are not kept
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::uint16_t bound_port = 0;
  std::string bound_address;

  std::mutex mutex;
  std::condition_variable all_finished;
  std::set<std::shared_ptr<Connection>> connections;
  bool started = false;
  bool stopping = false;
};

// One browser connection: its thread reads requests one after another (keep-alive) and, once a
// request's head is whole, starts a thread to answer it, which it waits for before it reads the
// next.
class ForwardProxy::Impl::Connection {
 public:
  Connection(Impl& proxy, std::unique_ptr<TcpStream> stream, std::string address)
      : address(std::move(address)), _proxy(proxy), _stream(std::move(stream)),
        _writer(*_stream, proxy.options.io_timeout), _peer(_stream->peer()) {}

  void run() {
    Bytes pending;
    std::array<std::uint8_t, 4096> first{};
    while (!_aborted) {
      if (pending.empty()) {
        std::size_t got = 0;
        try {
          got = _stream->read_some(first, _proxy.options.idle_timeout);
        } catch (const std::exception&) {
          break;  // idle too long, or the socket failed
        }
        if (got == 0) break;
        pending.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(got));
      }
      auto exchange = std::make_shared<Exchange>();
      {
        std::lock_guard lock(_mutex);
        if (_aborted) break;
        _current = exchange;
      }
      std::thread answering;
      auto start_answering = [&] {
        _busy = true;
        answering = std::thread([this, exchange] { answer(*exchange); });
      };
      exchange->request->set_head_function(start_answering);
      const FeedEnd end = feed_message(*_stream, *exchange->request, pending, _proxy.options.io_timeout,
                                       exchange->stop, Clock::now() + _proxy.options.head_timeout);
      const bool head_too_slow = end == FeedEnd::timed_out && !answering.joinable();
      end_input(*exchange->request, end);
      if (head_too_slow) {
        refuse_slow_head();
      } else if (!answering.joinable()) {
        start_answering();  // a head that is no HTTP is refused there; one cut short goes unanswered
      }
      if (answering.joinable()) answering.join();
      {
        std::lock_guard lock(_mutex);
        _current.reset();
      }
      waiting_since = Clock::now().time_since_epoch().count();
      _busy = false;
      if (end != FeedEnd::complete || exchange->close_after) break;
    }
    _stream->shutdown_send();
    _stream->drain(kLingerTime, kLingerBytes);
  }

  // Whether a request is being answered, rather than awaited or still arriving.
  [[nodiscard]] bool busy() const noexcept { return _busy; }

  // The address the connection comes from, without its port: the client it counts for.
  const std::string address;
  // Since when it has carried no request (steady clock ticks), for choosing whom to replace.
  std::atomic<Clock::rep> waiting_since{Clock::now().time_since_epoch().count()};
  bool evicted = false;  // under the proxy's mutex: replaced, no longer counted

  // Ends the connection from another thread: its socket and the streams of its request.
  void abort() {
    std::lock_guard lock(_mutex);
    _aborted = true;
    _stream->shutdown();
    if (!_current) return;
    _current->stop = true;
    _current->request->close();
    std::lock_guard response_lock(_current->response_mutex);
    if (_current->response) _current->response->close();
  }

 private:
  void answer(Exchange& exchange) {
    try {
      answer_request(exchange);
    } catch (const std::exception& error) {
      exchange.close_after = true;
      write_line(LineStream::err, "Proxy request from " + _peer + " failed: " + error.what());
    }
    // A request not read to its end leaves the rest of it on the connection: the connection
    // ends, and nothing is left waiting for a reader that will never come.
    if (exchange.request->head_complete()) {
      stop_reading_unless_complete(exchange);
    } else {
      exchange.close_after = true;
      exchange.stop = true;
      exchange.request->close();
    }
    // The link goes as soon as its response has been passed on.
    std::lock_guard lock(exchange.response_mutex);
    exchange.response.reset();
  }

  void answer_request(Exchange& exchange) {
    RequestIO& request = *exchange.request;
    request.callbacks().wait_headers();  // the head, or the reading side ending the stream
    if (request.malformed()) {
      exchange.close_after = true;
      // Cut off by the connection's end, a silence or a stop: there is no one to answer.
      if (cut_short(request)) return;
      // A CONNECT target (host:port) is no URL the parser takes, but its method is known first.
      if (request.method() == "CONNECT") {
        send_page(exchange, "", 405, kNoTunnels);
        log("CONNECT " + printable(request.callbacks().target().value_or("-")), 405);
        return;
      }
      const auto failure = request.failure();
      const int status = failure ? failure->refusal_status() : 400;
      send_page(exchange, "", status,
                std::string("The request is not valid HTTP/1.1") + (failure ? ": " + std::string(failure->what()) : "."));
      log("- -", status);
      return;
    }
    const std::string method = request.method();
    const URL url = request.callbacks().url().value_or(URL{});
    const HeaderMap headers = request.headers();
    // An HTTP/1.0 client knows no chunked bodies, and its connection ends with the answer.
    const bool old_client = request.http_version() < HttpVersion{1, 1};
    if (!keep_alive::browser_connection_persists(request.framing(), request.http_version())) {
      exchange.close_after = true;
    }
    // The Host header's value may carry the port that the target carries too: show it once.
    const bool port_in_host = url.host && url.host->find(':') != std::string::npos;
    const std::string shown =
        method + " " + URL{.schema = url.schema, .host = url.host, .port = port_in_host ? std::nullopt : url.port,
                           .path = url.path, .query = url.query}
                           .to_string();

    if (method == "CONNECT") {
      exchange.close_after = true;
      send_page(exchange, method, 405, kNoTunnels);
      log(shown, 405);
      return;
    }
    const auto site = rns_site(url);
    if (!site) {
      stop_reading_unless_complete(exchange);
      send_page(exchange, method, 403,
                "This proxy serves only Reticulum sites, addressed as http://<destination hash>.rns/ "
                "(32 hexadecimal digits, then .rns). It never connects to " +
                    url.host.value_or("other hosts") +
                    " or anywhere else. Check the address against the destination hash the site's server "
                    "printed, or open other sites without this proxy.");
      log(shown, 403);
      return;
    }
    log(shown, relay(exchange, *site, method, url, headers, old_client));
  }

  static bool cut_short(const RequestIO& request) {
    const auto failure = request.failure();
    return failure && failure->kind() == HttpParserError::Kind::incomplete;
  }

  // Answers the request from its Reticulum site; returns the status sent (0 for none).
  int relay(Exchange& exchange, const RnsSite& site, const std::string& method, const URL& url,
            const HeaderMap& headers, bool old_client) {
    Body body;
    const MessageFraming framing = exchange.request->framing();
    if (request_has_body(framing)) {
      // An HTTP/1.0 client sends its body without waiting, and knows no interim answer.
      if (expects_continue(headers) && !old_client) Response(100).send_head(_writer);
      body = std::shared_ptr<Reader>(
          std::make_shared<ForwardedBody>(*exchange.request, exchange.request, framing.content_length));
    }
    const std::string target = URL{.path = url.path.value_or("/"), .query = url.query}.to_string();
    // A fresh stored answer costs the radio nothing; a stale one is checked with the site.
    const bool cacheable = _proxy.cache && may_use_cache(method, headers) && !request_has_body(framing);
    const std::string key = "GET http://" + site_name(site) + target;
    std::optional<CachedAnswer> cached = cacheable ? _proxy.cache->find(key) : std::nullopt;
    if (cached && cached->fresh(wall_clock()) && !wants_revalidation(headers)) return send_cached(exchange, *cached, headers);
    // The site hears the host the request named: an absolute target's wins over Host.
    HeaderMap end_to_end = end_to_end_headers(headers);
    end_to_end.set("host", {URL{.host = url.host, .port = url.port}.to_string()});
    HeaderPairs forwarded = joined_header_pairs(end_to_end);
    const bool own_conditions = headers.contains("if-none-match") || headers.contains("if-modified-since");
    bool revalidating = false;
    if (cached && !own_conditions) {
      if (const auto etag = cached->header("etag")) forwarded.emplace_back("If-None-Match", *etag);
      if (const auto modified = cached->header("last-modified")) forwarded.emplace_back("If-Modified-Since", *modified);
      revalidating = cached->header("etag") || cached->header("last-modified");
    }
    std::shared_ptr<ResponseIO> response;
    int status = 0;
    try {
      response = _proxy.upstream.send(site, method, target, forwarded, std::move(body));
      {
        std::lock_guard lock(exchange.response_mutex);
        exchange.response = response;
      }
      status = response->status();
    } catch (const TransportError& error) {
      return send_failure(exchange, method, status_for(error), site, error);
    } catch (const std::exception& error) {
      if (exchange.request->malformed()) {
        // The browser's request body failed (cut off, or not HTTP): there is no one to answer.
        exchange.close_after = true;
        return 0;
      }
      return send_failure(exchange, method, 502, site, error);
    }

    // The site answered before the body was all sent (and its link has ended, or the body would
    // have gone on): the rest of the body stays unread, so the connection ends with the answer.
    stop_reading_unless_complete(exchange);
    if (revalidating && status == 304) {
      (void)response->readall();
      if (auto renewed = _proxy.cache->renew(key, response->headers(), wall_clock())) {
        return send_cached(exchange, *renewed, headers);
      }
    }
    Response reply(status, response->reason());
    copy_headers(end_to_end_headers(response->headers()), reply);
    if (exchange.close_after) reply.set_header("connection", "close");
    if (!response_has_body(method, status)) {
      reply.send_head(_writer);
      return status;
    }
    const auto length = response->framing().content_length;
    std::shared_ptr<Reader> relayed = std::make_shared<ForwardedBody>(*response, response, length, &_writer);
    std::shared_ptr<RecordedBody> recorded;
    if (cacheable && may_store(headers, status, response->headers())) {
      recorded = std::make_shared<RecordedBody>(relayed, _proxy.cache->max_entry_bytes());
      relayed = recorded;
    }
    try {
      if (old_client && !length) {
        send_until_close(reply, *relayed);
      } else {
        reply.body(relayed);
        reply.sendto(_writer);
      }
      if (auto whole = recorded ? recorded->recorded() : std::nullopt) {
        const double now = wall_clock();
        CachedAnswer answer{status, response->reason(), joined_header_pairs(end_to_end_headers(response->headers())),
                            std::move(*whole), now, fresh_until(response->headers(), now)};
        _proxy.cache->store(key, answer);
      }
    } catch (const std::exception& error) {
      // The head has gone: the browser learns of the failure by the connection ending before
      // the body did (short of its length, or without the last chunk).
      exchange.close_after = true;
      write_line(LineStream::err, "Response from " + site_name(site) + " to " + _peer + " cut short: " + error.what());
    }
    return status;
  }

  // A stored answer, or 304 when it meets the browser's own conditions.
  int send_cached(Exchange& exchange, const CachedAnswer& answer, const HeaderMap& headers) {
    const bool not_modified = not_modified_for(headers, answer);
    Response reply(not_modified ? 304 : answer.status, not_modified ? "Not Modified" : answer.reason);
    for (const auto& [name, value] : answer.headers) {
      const std::string lowered = to_lower_ascii(name);
      if (lowered == "content-length" || lowered == "transfer-encoding" || lowered == "age") continue;
      reply.add_header(name, value);
    }
    reply.set_header("age", std::to_string(static_cast<long long>(std::max(0.0, wall_clock() - answer.stored_at))));
    if (exchange.close_after) reply.set_header("connection", "close");
    if (not_modified) {
      reply.send_head(_writer);
      return 304;
    }
    reply.body(answer.body);
    reply.sendto(_writer);
    return answer.status;
  }

  // A body of unknown length for an HTTP/1.0 client: no framing, the connection's end ends it.
  void send_until_close(Response& reply, Reader& body) {
    reply.send_head(_writer);
    for (Bytes piece = body.read(TcpWriter::gather_size); !piece.empty(); piece = body.read(TcpWriter::gather_size)) {
      _writer.write(piece);
    }
    _writer.flush();
  }

  int send_failure(Exchange& exchange, const std::string& method, int status, const RnsSite& site,
                   const std::exception& error) {
    stop_reading_unless_complete(exchange);
    const std::string what = status == 504 ? " could not be reached over Reticulum in time ("
                                           : " did not answer over Reticulum (";
    send_page(exchange, method, status, site_name(site) + what + error.what() + "). " + what_to_try(&error));
    return status;
  }

  // An answer given before the request's body was read leaves the rest of the body on the
  // connection: the connection closes after the answer, and its reading stops now.
  static void stop_reading_unless_complete(Exchange& exchange) {
    // A request without a body is complete with its head (the parser may not have said so yet).
    if (!request_has_body(exchange.request->framing()) || exchange.request->message_complete()) return;
    exchange.close_after = true;
    exchange.stop = true;
    exchange.request->close();
  }

  void send_page(Exchange& exchange, const std::string& method, int status, const std::string& text) {
    Response page = error_page(status, text);
    if (exchange.close_after) page.set_header("connection", "close");
    if (method == "HEAD") {
      page.send_head(_writer);
    } else {
      page.sendto(_writer);
    }
  }

  // A head that did not arrive whole in time: 408 and the connection ends.
  void refuse_slow_head() {
    try {
      Response page = error_page(408, "The request's head did not arrive whole in time.");
      page.set_header("connection", "close");
      page.sendto(_writer);
    } catch (const std::exception&) {
      // The browser does not read either: the connection ends all the same.
    }
    log("- -", 408);
  }

  void log(const std::string& request, int status) {
    write_line(LineStream::out, _peer + " " + request + " " + (status ? std::to_string(status) : "-"));
  }

  Impl& _proxy;
  const std::unique_ptr<TcpStream> _stream;
  TcpWriter _writer;  // the answering thread's
  const std::string _peer;
  std::mutex _mutex;
  std::shared_ptr<Exchange> _current;
  std::atomic<bool> _aborted{false};  // read by the connection's thread without the lock
  std::atomic<bool> _busy{false};
};

void ForwardProxy::Impl::accept_next() {
  acceptor.async_accept([self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (!error) self->admit(std::move(socket));
    self->accept_next();
  });
}

std::shared_ptr<ForwardProxy::Impl::Connection> ForwardProxy::Impl::make_room(const std::string& address,
                                                                              bool& refused) {
  std::map<std::string, std::size_t> waiting;  // connections that carry no request, by address
  std::size_t counted = 0;
  for (const auto& connection : connections) {
    if (connection->evicted) continue;
    ++counted;
    if (!connection->busy()) ++waiting[connection->address];
  }
  const bool client_full = waiting[address] >= options.max_waiting_per_client;
  refused = false;
  if (!client_full && counted < options.max_connections) return nullptr;
  // The client's own first; at the overall limit, those of the client with the most waiting.
  std::shared_ptr<Connection> replaced;
  auto rank = [&](const Connection& connection) {
    return std::pair{client_full ? 0 : waiting[connection.address], -connection.waiting_since.load()};
  };
  for (const auto& connection : connections) {
    if (connection->evicted || connection->busy()) continue;
    if (client_full && connection->address != address) continue;
    if (!replaced || rank(*connection) > rank(*replaced)) replaced = connection;
  }
  refused = replaced == nullptr;
  return replaced;
}

void ForwardProxy::Impl::admit(asio::ip::tcp::socket socket) {
  std::unique_ptr<TcpStream> stream;
  std::string address;
  try {
    address = socket.remote_endpoint().address().to_string();
    stream = std::make_unique<TcpStream>(std::move(socket));
  } catch (const std::exception&) {
    return;  // gone before it could be set up
  }
  std::lock_guard lock(mutex);
  if (stopping) return;
  bool refused = false;
  if (auto replaced = make_room(address, refused)) {
    replaced->evicted = true;
    replaced->abort();
  }
  if (refused) {
    try {
      TcpWriter writer(*stream, 100ms);
      Response page = error_page(503, "The proxy is serving as many connections as it takes; try again shortly.");
      page.set_header("connection", "close");
      page.sendto(writer);
    } catch (const std::exception&) {
      // The refusal is a courtesy; the connection closes either way.
    }
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(stream), std::move(address));
  connections.insert(connection);
  std::thread([self = shared_from_this(), connection] {
    try {
      connection->run();
    } catch (const std::exception& error) {
      write_line(LineStream::err, std::string("Proxy connection failed: ") + error.what());
    }
    self->finished(connection);
  }).detach();
}

void ForwardProxy::Impl::finished(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  all_finished.notify_all();
}

ForwardProxy::ForwardProxy(ForwardProxyOptions options)
    : _impl(std::make_shared<Impl>(std::move(options))) {}

ForwardProxy::~ForwardProxy() { stop(); }

void ForwardProxy::start() {
  Impl& impl = *_impl;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.started) return;
    impl.started = true;
  }
  asio::ip::tcp::resolver resolver(impl.io);
  const auto endpoint =
      resolver.resolve(impl.options.listen_host, std::to_string(impl.options.listen_port)).begin()->endpoint();
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  const auto bound = impl.acceptor.local_endpoint();
  impl.bound_port = bound.port();
  const std::string host = bound.address().to_string();
  impl.bound_address = (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(impl.bound_port);
  impl.accept_next();
  impl.accept_thread = std::thread([&impl] { impl.io.run(); });
}

void ForwardProxy::stop() {
  Impl& impl = *_impl;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.started || impl.stopping) return;
    impl.stopping = true;
  }
  asio::post(impl.io, [&impl] { impl.acceptor.close(); });
  impl.accept_thread.join();
  std::unique_lock lock(impl.mutex);
  for (const auto& connection : impl.connections) connection->abort();
  impl.all_finished.wait(lock, [&impl] { return impl.connections.empty(); });
}

std::uint16_t ForwardProxy::port() const { return _impl->bound_port; }

std::string ForwardProxy::listen_address() const { return _impl->bound_address; }

}  // namespace meshlark::gateway
