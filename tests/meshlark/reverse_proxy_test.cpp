// The reverse proxy handler between an HttpClient on one stack and a scripted web server on
// loopback TCP: what reaches the web server, what comes back, and the answers for a server
// that cannot be reached, stays silent or does not speak HTTP.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gateway/forwarding.h"
#include "meshlark/gateway/reverse_proxy.h"
#include "support/child_process.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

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
    meshlark::RequestIO request;
    std::atomic<bool> stop{false};
    std::thread feeding([&] {
      meshlark::Bytes pending;
      if (meshlark::gateway::feed_message(stream, request, pending, 10s, stop) !=
          meshlark::gateway::FeedEnd::complete) {
        request.close();
      }
    });
    Seen seen;
    seen.headers = request.headers();  // the whole head, so the target is final too
    seen.method = request.method();
    const auto url = request.callbacks().url().value_or(meshlark::URL{});
    seen.target = meshlark::URL{.path = url.path, .query = url.query}.to_string();
    for (auto piece = request.read(65536); !piece.empty(); piece = request.read(65536)) {
      seen.body += meshlark::as_text(piece);
    }
    feeding.join();
    std::unique_lock lock(_mutex);
    _seen = seen;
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

class ReverseProxy : public HttpOverMemory {
 protected:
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
  EXPECT_EQ(seen->header("connection"), "close");
  EXPECT_FALSE(seen->headers.contains("x-drop"));
  EXPECT_FALSE(seen->headers.contains("keep-alive"));
  EXPECT_EQ(seen->body, "payload");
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

TEST_F(ReverseProxy, UnreachableOrSilentServer) {
  publish(static_cast<std::uint16_t>(free_tcp_port()));
  const Reply unreachable = request("GET", "/");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(unreachable.body.find("cannot be reached"), std::string::npos) << unreachable.body;

  ScriptedOrigin silent(std::nullopt);
  publish(silent.port(), {.io_timeout = 300ms});
  const Reply timed_out = request("GET", "/");
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_NE(timed_out.body.find("did not answer in time"), std::string::npos) << timed_out.body;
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
