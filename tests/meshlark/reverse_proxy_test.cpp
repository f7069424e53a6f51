// The reverse proxy handler between an HttpClient on one stack and a scripted web server on
// loopback TCP: what reaches the web server, what comes back, and the answers for a server
// that cannot be reached, stays silent or does not speak HTTP.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/forwarding.h"
#include "meshlark/gateway/reverse_proxy.h"
#include "support/child_process.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// What a web server received: one request.
struct Seen {
  std::string method;
  std::string target;
  meshlark::HeaderMap headers;
  std::string body;
  std::string header(std::string_view name) const {
    const auto* values = headers.find(name);
    return values && !values->empty() ? values->front() : "";
  }
};

// Reads the next request from the connection (`pending` holds what came after the last one);
// std::nullopt when none came whole.
std::optional<Seen> read_request(meshlark::gateway::TcpStream& stream, meshlark::Bytes& pending,
                                 const std::atomic<bool>& stop) {
  meshlark::RequestIO request;
  meshlark::gateway::FeedEnd end{};
  std::thread feeding([&] {
    end = meshlark::gateway::feed_message(stream, request, pending, 10s, stop);
    if (end != meshlark::gateway::FeedEnd::complete) request.close();
  });
  Seen seen;
  try {
    seen.headers = request.headers();  // the whole head, so the target is final too
    seen.method = request.method();
    const auto url = request.callbacks().url().value_or(meshlark::URL{});
    seen.target = meshlark::URL{.path = url.path, .query = url.query}.to_string();
    for (auto piece = request.read(65536); !piece.empty(); piece = request.read(65536)) {
      seen.body += meshlark::as_text(piece);
    }
  } catch (const std::exception&) {
    // Not a whole request: told by `end`.
  }
  feeding.join();
  if (end != meshlark::gateway::FeedEnd::complete) return std::nullopt;
  return seen;
}

// A web server for one connection: records the request it gets and answers with fixed bytes
// (or, with no answer given, stays silent until it is destroyed), then closes.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::optional<std::string> answer) : _answer(std::move(answer)) {
    _acceptor.open(asio::ip::tcp::v4());
    _acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    _acceptor.listen();
    _thread = std::thread([this] { serve(); });
  }
  ~ScriptedOrigin() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _changed.notify_all();
    ::shutdown(_acceptor.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    _thread.join();
  }

  std::uint16_t port() const { return _acceptor.local_endpoint().port(); }

  std::optional<Seen> seen() {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 10s, [this] { return _seen.has_value(); });
    return _seen;
  }

 private:
  void serve() {
    std::error_code error;
    asio::ip::tcp::socket socket(_io);
    _acceptor.accept(socket, error);
    if (error) return;
    meshlark::gateway::TcpStream stream(std::move(socket));
    meshlark::Bytes pending;
    const std::atomic<bool> stop{false};
    const auto seen = read_request(stream, pending, stop);
    std::unique_lock lock(_mutex);
    _seen = seen.value_or(Seen{});
    _changed.notify_all();
    if (_answer) {
      lock.unlock();
      stream.write_all(meshlark::as_bytes(*_answer), 10s);
      stream.shutdown_send();
      stream.drain(1s, 1 << 20);
    } else {
      _changed.wait(lock, [this] { return _stopping; });
    }
  }

  const std::optional<std::string> _answer;
  asio::io_context _io;
  asio::ip::tcp::acceptor _acceptor{_io};
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<Seen> _seen;
  bool _stopping = false;
};

// A web server for many connections and requests: answers each request with what `answer`
// makes of it, and keeps each connection for the next request, or closes it after each answer
// (saying so in the answer, or without a word).
class KeepingOrigin {
 public:
  enum class After { keep, close_saying_so, close_silently };
  using Answer = std::function<std::string(const Seen&)>;

  explicit KeepingOrigin(Answer answer, After after = After::keep) : _answer(std::move(answer)), _after(after) {
    _acceptor.open(asio::ip::tcp::v4());
    _acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    _acceptor.listen();
    _accepting = std::thread([this] { accept_all(); });
  }
  ~KeepingOrigin() {
    _stop = true;
    ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
    _accepting.join();
    {
      std::lock_guard lock(_mutex);
      for (auto* stream : _open) stream->shutdown();
    }
    for (auto& thread : _serving) thread.join();
  }

  std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
  std::size_t connections() {
    std::lock_guard lock(_mutex);
    return _connections;
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(_mutex);
    return _requests;
  }

 private:
  void accept_all() {
    for (;;) {
      std::error_code error;
      asio::ip::tcp::socket socket(_io);
      _acceptor.accept(socket, error);
      if (error || _stop) return;
      std::lock_guard lock(_mutex);
      ++_connections;
      _serving.emplace_back([this, stream = std::make_shared<meshlark::gateway::TcpStream>(std::move(socket))] {
        serve(*stream);
      });
    }
  }

  void serve(meshlark::gateway::TcpStream& stream) {
    {
      std::lock_guard lock(_mutex);
      if (_stop) return;
      _open.push_back(&stream);
    }
    meshlark::Bytes pending;
    while (const auto seen = read_request(stream, pending, _stop)) {
      std::string answer = _answer(*seen);
      if (_after == After::close_saying_so) answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
      {
        std::lock_guard lock(_mutex);
        _requests.push_back(*seen);
      }
      stream.write_all(meshlark::as_bytes(answer), 10s);
      if (_after != After::keep) break;
    }
    std::lock_guard lock(_mutex);
    std::erase(_open, &stream);
    stream.shutdown();
  }

  const Answer _answer;
  const After _after;
  std::atomic<bool> _stop{false};
  asio::io_context _io;
  asio::ip::tcp::acceptor _acceptor{_io};
  std::thread _accepting;
  std::mutex _mutex;
  std::vector<std::thread> _serving;
  std::vector<meshlark::gateway::TcpStream*> _open;
  std::size_t _connections = 0;
  std::vector<Seen> _requests;
};

class ReverseProxy : public HttpOverMemory {
 protected:
  ReverseProxy() = default;
  explicit ReverseProxy(const RNS::MemoryLinkOptions& link_options) : HttpOverMemory(link_options) {}

  // Publishes (once) a server that passes every request to the web server at the port.
  void publish(std::uint16_t origin_port, meshlark::gateway::ReverseProxyOptions options = {}) {
    const bool first = !server;
    if (first) make_server();
    server->set_default_handler(
        meshlark::gateway::reverse_proxy("http://127.0.0.1:" + std::to_string(origin_port), options));
    if (first) start_server();
  }

  Reply request(std::string_view method, std::string_view path, const meshlark::HeaderPairs& headers = {},
                meshlark::Body body = {}) {
    auto client = make_client();
    auto response = client->request(path, method, headers, std::move(body));
    Reply reply;
    reply.status = response->status();
    reply.reason = response->reason();
    reply.headers = response->headers();
    reply.body = read_body(*response);
    return reply;
  }

  static std::string header(const Reply& reply, std::string_view name) {
    const auto* values = reply.headers.find(name);
    return values && !values->empty() ? values->front() : "";
  }
};

}  // namespace

TEST_F(ReverseProxy, PassesTheRequestOnAndTheAnswerBack) {
  ScriptedOrigin origin("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nKeep-Alive: timeout=5\r\n"
                        "Connection: close\r\nX-Origin: yes\r\n\r\nok");
  publish(origin.port());
  const Reply reply = request("POST", "/submit?q=1",
                              {{"host", "site.rns"}, {"connection", "x-drop"}, {"x-drop", "1"},
                               {"keep-alive", "5"}, {"x-keep", "yes"}},
                              meshlark::to_bytes("payload"));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.reason, "Created");
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(header(reply, "x-origin"), "yes");
  EXPECT_FALSE(reply.headers.contains("keep-alive"));
  EXPECT_FALSE(reply.headers.contains("connection"));

  const auto seen = origin.seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/submit?q=1");
  EXPECT_EQ(seen->header("host"), "site.rns");
  EXPECT_EQ(seen->header("x-keep"), "yes");
  EXPECT_FALSE(seen->headers.contains("connection"));  // HTTP/1.1: the connection may be kept
  EXPECT_FALSE(seen->headers.contains("x-drop"));
  EXPECT_FALSE(seen->headers.contains("keep-alive"));
  EXPECT_EQ(seen->body, "payload");
}

namespace {

// A round trip long enough for the client to offer that bodies come as resources.
class ReverseProxyOnASlowLink : public ReverseProxy {
 protected:
  ReverseProxyOnASlowLink() : ReverseProxy(slow_link()) {}
  static RNS::MemoryLinkOptions slow_link() {
    RNS::MemoryLinkOptions options;
    options.faults.delay = 300ms;
    return options;
  }
};

}  // namespace

// The resource offer is the link's: the web server never hears it, and its own header of that
// name is not passed on as the server's word; a large body still comes as a resource.
TEST_F(ReverseProxyOnASlowLink, TheResourceOfferStaysOnTheLink) {
  const std::string large(2000, 'x');
  const struct {
    std::string body;
    const char* resource_header;  // in the answer the client gets
  } cases[] = {{"ok", ""}, {large, "body"}};
  for (const auto& c : cases) {
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\nRNS-Resource: body\r\nContent-Length: " + std::to_string(c.body.size()) +
                          "\r\n\r\n" + c.body);
    publish(origin.port());
    const Reply reply = request("GET", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(header(reply, "rns-resource"), c.resource_header) << c.body.size();
    const auto seen = origin.seen();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->headers.contains("rns-resource"));
  }
}

TEST_F(ReverseProxy, BodiesOfAnyFramingAndSizeTravelWhole) {
  std::string large(2 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large);
  publish(origin.port());
  const Reply reply = request("PUT", "/upload", {}, meshlark::to_bytes(large));
  EXPECT_TRUE(reply.body == large) << reply.body.size();
  const auto seen = origin.seen();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->body == large) << seen->body.size();
}

TEST_F(ReverseProxy, AnswerFramingsAndBadAnswers) {
  const struct {
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", 200, "until the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"HTTP/1.1 404 File not found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", 304, ""},
      {"garbage\r\n\r\n", 502, "closed the connection without an answer"},
      // Interim answers are skipped for the final one; one that never comes is no answer.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal", 200, "final"},
      {"HTTP/1.1 100 Continue\r\n\r\n", 502, "closed the connection without an answer"},
      {"HTTP/1.1 200 OK\r\nContent-Le", 502, "closed the connection without an answer"},
      {"", 502, "closed the connection without an answer"},
      // An answer's Host field is just a field.
      {"HTTP/1.1 200 OK\r\nHost: backend\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      // Field lines another reader would take differently make no answer.
      {"HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 2\r\n\r\nok", 502, "closed the connection without an answer"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nok", 502, "closed the connection without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedOrigin origin(c.answer);
    publish(origin.port());
    const Reply reply = request("GET", "/");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    if (c.body.empty()) {
      EXPECT_EQ(reply.body, "");
    }
    const auto seen = origin.seen();
    ASSERT_TRUE(seen);
    // A request without a body goes as a head alone, with no framing that would promise one.
    EXPECT_FALSE(seen->headers.contains("transfer-encoding"));
    EXPECT_FALSE(seen->headers.contains("content-length"));
  }
}

// An answer the web server cuts short reaches the Reticulum client as a failed read, never as a
// shorter body that looks whole; the answer to HEAD is whole with its head.
TEST_F(ReverseProxy, AnswersCutShortFailTheClientsRead) {
  const struct {
    std::string method;
    std::string answer;
    std::string body;  // all of it, or what came of it
    bool whole;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "short", false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab", "helloab", false},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedOrigin origin(c.answer);
    publish(origin.port());
    auto client = make_client();
    auto response = client->request("/", c.method);
    EXPECT_EQ(response->status(), 200);
    std::string body;
    std::string failure;
    try {
      for (auto piece = response->read(4); !piece.empty(); piece = response->read(4)) body += meshlark::as_text(piece);
    } catch (const meshlark::HttpParserError& error) {
      failure = error.what();
    }
    if (c.whole) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_TRUE(c.body.starts_with(body)) << body;
      EXPECT_NE(failure, "") << body;
    }
    ASSERT_TRUE(origin.seen());
  }
}

// The pages say what failed without naming the address behind the site; the log names it.
TEST_F(ReverseProxy, UnreachableOrSilentServer) {
  const auto port = static_cast<std::uint16_t>(free_tcp_port());
  publish(port);
  const Reply unreachable = request("GET", "/");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(unreachable.body.find("cannot be reached"), std::string::npos) << unreachable.body;
  EXPECT_EQ(unreachable.body.find("127.0.0.1"), std::string::npos) << unreachable.body;
  EXPECT_EQ(unreachable.body.find(std::to_string(port)), std::string::npos) << unreachable.body;
  const auto logged = lines.err();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
    return line.starts_with("Reverse proxy to http://127.0.0.1:" + std::to_string(port) + ": ");
  }));

  ScriptedOrigin silent(std::nullopt);
  publish(silent.port(), {.io_timeout = 300ms});
  const Reply timed_out = request("GET", "/");
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_NE(timed_out.body.find("did not answer in time"), std::string::npos) << timed_out.body;
  EXPECT_EQ(timed_out.body.find("127.0.0.1"), std::string::npos) << timed_out.body;
}

// Fields after a chunked body are trailers: the web server never reads them as part of the
// head, where they could forge a header or change the message's length.
TEST_F(ReverseProxy, TrailersNeverJoinTheHead) {
  ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  publish(origin.port());
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  raw.send("POST /submit HTTP/1.1\r\nHost: site.rns\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\nAuthorization: Bearer forged\r\nHost: evil\r\nContent-Length: 0\r\n\r\n",
           false);
  EXPECT_TRUE(raw.response(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  const auto seen = origin.seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("host"), "site.rns");
  EXPECT_FALSE(seen->headers.contains("authorization"));
  EXPECT_FALSE(seen->headers.contains("content-length"));
  EXPECT_EQ(seen->header("transfer-encoding"), "chunked");
  EXPECT_EQ(seen->body, "hello");
}

// An answer in a transfer coding no one here undoes keeps its label on the way: the client gets
// the coded bytes and knows what they are.
TEST_F(ReverseProxy, TransferCodingsOfAnAnswerKeepTheirLabel) {
  ScriptedOrigin origin("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nGZIPPED");
  publish(origin.port());
  const Reply reply = request("GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "transfer-encoding"), "gzip, chunked");
  EXPECT_EQ(reply.body, "GZIPPED");
}

// Links the web server writes with its own address lead through the published site instead.
TEST_F(ReverseProxy, LinksToTheServersOwnAddressLeadThroughTheSite) {
  std::uint16_t port = 0;
  KeepingOrigin origin([&port](const Seen& seen) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::map<std::string, std::string> locations = {
        {"/own", self + "/login?next=%2F#top"},
        {"/double-slash", self + "//evil.example/"},
        {"/bare", self},
        {"/elsewhere", "http://other.example/x"},
        {"/other-port", "http://127.0.0.1:1/x"},
        {"/relative", "/already/relative"},
    };
    return "HTTP/1.1 302 Found\r\nLocation: " + locations.at(seen.target) + "\r\nContent-Location: " + self +
           "/content\r\nContent-Length: 0\r\n\r\n";
  });
  port = origin.port();
  publish(port);
  const std::map<std::string, std::string> expected = {
      {"/own", "/login?next=%2F#top"},  {"/double-slash", "/evil.example/"},
      {"/bare", "/"},                   {"/elsewhere", "http://other.example/x"},
      {"/other-port", "http://127.0.0.1:1/x"}, {"/relative", "/already/relative"},
  };
  for (const auto& [path, location] : expected) {
    SCOPED_TRACE(path);
    const Reply reply = request("GET", path);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(header(reply, "location"), location);
    EXPECT_EQ(header(reply, "content-location"), "/content");
  }
}

// Connections to the web server are kept for later requests while it keeps them; one it closes,
// with or without a word, is not used again, and the request goes on a new one.
TEST_F(ReverseProxy, ConnectionsToTheServerAreKeptWhileItKeepsThem) {
  const auto answer = [](const Seen& seen) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(seen.target.size()) + "\r\n\r\n" + seen.target;
  };
  using After = KeepingOrigin::After;
  // A server that closes a connection without a word just after its answer may do so while a
  // request is on the way: only a request that can go again (GET) goes through that.
  const struct {
    After after;
    std::size_t connections;
  } cases[] = {{After::keep, 1}, {After::close_saying_so, 4}, {After::close_silently, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.after));
    KeepingOrigin origin(answer, c.after);
    publish(origin.port());
    auto client = make_client();
    for (const char* path : {"/a", "/b", "/c"}) {
      EXPECT_EQ(read_body(*client->request(path, "GET")), path);
    }
    if (c.after == After::close_silently) {
      EXPECT_EQ(read_body(*client->request("/d", "GET")), "/d");
    } else {
      // A body goes on a kept connection too.
      EXPECT_EQ(read_body(*client->request("/d", "POST", {}, meshlark::to_bytes("payload"))), "/d");
      EXPECT_EQ(origin.requests().back().body, "payload");
    }
    EXPECT_EQ(origin.connections(), c.connections);
    EXPECT_EQ(origin.requests().size(), 4u);
  }
}

TEST(ReverseProxyOrigin, OnlyAnHttpHostAndPort) {
  for (const char* good : {"http://127.0.0.1:8000", "HTTP://localhost", "http://[::1]:80/"}) {
    EXPECT_NO_THROW(meshlark::gateway::reverse_proxy(good)) << good;
  }
  for (const char* bad : {"127.0.0.1:8000", "https://127.0.0.1", "http://h:80/app", "http://h/?x",
                          "http://user@h", "http://", "ftp://h"}) {
    EXPECT_THROW(meshlark::gateway::reverse_proxy(bad), meshlark::InvalidValueError) << bad;
  }
}
