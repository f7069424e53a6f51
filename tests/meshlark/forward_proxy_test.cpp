// The forward proxy between a TCP client and an HttpServer on another stack: what it passes on
// and what it answers itself, keep-alive and pipelining, bodies both ways, parallel requests,
// and its connection limit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "meshlark/gateway/forward_proxy.h"
#include "meshlark/reticulum/reticulum.h"
#include "support/http_stacks.h"
#include "support/tcp_http_client.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

// Answers with what it received: method, target, headers (one line each) and body.
void echo(RequestIO& request, Response& response, const PathParams&) {
  const auto url = *request.callbacks().url();
  std::string text = request.method() + " " + meshlark::URL{.path = url.path, .query = url.query}.to_string() + "\n";
  for (const auto& [name, values] : request.headers()) {
    for (const auto& value : values) text += name + ": " + value + "\n";
  }
  text += "\n";
  for (auto piece = request.read(65536); !piece.empty(); piece = request.read(65536)) {
    text += meshlark::as_text(piece);
  }
  response.body(meshlark::to_bytes(text));
}

// A body produced while it is read, with or without a length.
class Pattern final : public meshlark::Reader {
 public:
  Pattern(std::size_t size, bool sized) : _left(size), _size(size), _sized(sized) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t count = std::min(_left, static_cast<std::size_t>(size < 0 ? 65536 : size));
    meshlark::Bytes piece(count);
    for (auto& byte : piece) byte = static_cast<std::uint8_t>('a' + (_size - _left--) % 26);
    return piece;
  }
  std::optional<std::size_t> length() override { return _sized ? std::optional(_size) : std::nullopt; }

 private:
  std::size_t _left;
  const std::size_t _size;
  const bool _sized;
};

std::string pattern_text(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

class Proxy : public HttpOverMemory {
 protected:
  Proxy() {
    auto& http = make_server();
    http.set_default_handler(echo);
    http.add_handler("/empty", [](RequestIO&, Response& response, const PathParams&) { response.status = 204; });
    http.add_handler("/unchanged", [](RequestIO&, Response& response, const PathParams&) {
      response.status = 304;
      response.set_header("etag", "\"v1\"");
    });
    http.add_handler("/big", [](RequestIO&, Response& response, const PathParams&) {
      response.set_header("keep-alive", "timeout=5");  // hop-by-hop: must not reach the browser
      response.body(std::shared_ptr<meshlark::Reader>(std::make_shared<Pattern>(kBig, true)));
    });
    http.add_handler(
        "/big",
        [](RequestIO&, Response& response, const PathParams&) {
          response.set_header("content-length", std::to_string(kBig));
        },
        "HEAD");
    http.add_handler("/big-unsized", [](RequestIO&, Response& response, const PathParams&) {
      response.body(std::shared_ptr<meshlark::Reader>(std::make_shared<Pattern>(kBig, false)));
    });
    // Answers only once two requests are inside at once (or after a long wait, saying so).
    http.add_handler("/meet", [this](RequestIO&, Response& response, const PathParams&) {
      std::unique_lock lock(meet_mutex);
      ++meeting;
      meet_changed.notify_all();
      const bool met = meet_changed.wait_for(lock, 20s, [this] { return meeting >= 2; });
      response.body(meshlark::to_bytes(met ? "together" : "alone"));
    });
    start_server();
    site = *server->destination_hash() + ".rns";
    start_proxy();
  }

  void start_proxy(const std::function<void(meshlark::gateway::ForwardProxyOptions&)>& adjust = {}) {
    meshlark::gateway::ForwardProxyOptions options;
    options.listen_port = 0;
    options.identity_path = (home.dir() / "proxy-identity").string();
    options.connect_timeout = 10.0;
    if (adjust) adjust(options);
    options.stack = client_stack.reticulum.get();
    proxy.reset();
    proxy = std::make_unique<meshlark::gateway::ForwardProxy>(options);
    proxy->start();
  }

  std::string get(const std::string& target, const std::string& more = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_of(target) + "\r\n" + more + "\r\n";
  }
  static std::string host_of(const std::string& target) {
    const auto start = target.find("://") + 3;
    return target.substr(start, target.find('/', start) - start);
  }

  static constexpr std::size_t kBig = 3 << 20;
  std::string site;
  std::mutex meet_mutex;
  std::condition_variable meet_changed;
  int meeting = 0;
  std::unique_ptr<meshlark::gateway::ForwardProxy> proxy;  // goes before the server and stacks
};

}  // namespace

TEST_F(Proxy, PassesRequestsToRnsSitesOverOneKeptConnection) {
  TcpHttpConnection browser(proxy->port());
  browser.send(get("http://" + site + "/page?x=1",
                   "Connection: keep-alive, x-private\r\nX-Private: 1\r\nKeep-Alive: 300\r\n"
                   "Proxy-Authorization: Basic eDp5\r\nAccept: text/html\r\n"));
  const auto first = browser.receive();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.starts_with("GET /page?x=1\nhost: " + site + "\n")) << first.body;
  EXPECT_NE(first.body.find("accept: text/html\n"), std::string::npos) << first.body;
  for (const char* dropped : {"x-private", "keep-alive", "proxy-authorization"}) {
    EXPECT_EQ(first.body.find(std::string(dropped) + ":"), std::string::npos) << dropped;
  }
  // The browser's Connection header stays on its hop; the proxy's link to the site asks to be
  // kept on its own account.
  const auto connection = first.body.find("connection:");
  if (connection != std::string::npos) {
    EXPECT_EQ(first.body.substr(connection, first.body.find('\n', connection) - connection), "connection: keep-alive");
  }

  // The same connection carries the next request; the port in the address is the site's port.
  browser.send(get("http://" + site + ":80/second"));
  EXPECT_TRUE(browser.receive().body.starts_with("GET /second\n"));

  // Two requests in one write are answered in order, neither merged into the other.
  browser.send(get("http://" + site + "/one", "X-One: 1\r\n") + get("http://" + site + "/two", "X-Two: 2\r\n"));
  const auto one = browser.receive();
  const auto two = browser.receive();
  EXPECT_TRUE(one.body.starts_with("GET /one\n")) << one.body;
  EXPECT_EQ(one.body.find("x-two"), std::string::npos);
  EXPECT_TRUE(two.body.starts_with("GET /two\n")) << two.body;
  EXPECT_EQ(two.body.find("x-one"), std::string::npos);
  EXPECT_TRUE(lines.wait_for_ending(" GET http://" + site + "/two 200", 5s));
  // The proxy's requests to the site went on one kept link.
  EXPECT_EQ(links_connected(), 1u);
}

TEST_F(Proxy, BodiesStreamBothWays) {
  TcpHttpConnection browser(proxy->port());
  const std::string upload = pattern_text(300000);
  browser.send("POST http://" + site + "/upload HTTP/1.1\r\nHost: " + site +
               "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  const auto posted = browser.receive();
  EXPECT_EQ(posted.status, 200);
  EXPECT_TRUE(posted.body.ends_with("\n\n" + upload));

  browser.send("PUT http://" + site + "/chunked HTTP/1.1\r\nHost: " + site +
               "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(browser.receive_interim().starts_with("HTTP/1.1 100 Continue\r\n"));
  browser.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const auto put = browser.receive();
  EXPECT_TRUE(put.body.ends_with("\n\nhello world")) << put.body;
  EXPECT_EQ(put.body.find("expect:"), std::string::npos) << put.body;

  for (const char* path : {"/big", "/big-unsized"}) {
    browser.send(get("http://" + site + path));
    const auto big = browser.receive();
    EXPECT_EQ(big.status, 200) << path;
    EXPECT_TRUE(big.body == pattern_text(kBig)) << path << " " << big.body.size();
    EXPECT_EQ(big.header("keep-alive"), "") << path;
  }
}

TEST_F(Proxy, AnswersWithoutBodyKeepTheConnectionInStep) {
  TcpHttpConnection browser(proxy->port());
  browser.send("HEAD http://" + site + "/big HTTP/1.1\r\nHost: " + site + "\r\n\r\n");
  const auto head = browser.receive("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kBig));
  for (const char* path : {"/empty", "/unchanged"}) {
    browser.send(get("http://" + site + path));
    const auto answer = browser.receive();
    EXPECT_EQ(answer.status, std::string(path) == "/empty" ? 204 : 304) << path;
  }
  // Had any of them been followed by body bytes, this answer would not parse as the next one.
  browser.send(get("http://" + site + "/after"));
  EXPECT_TRUE(browser.receive().body.starts_with("GET /after\n"));
}

// A message cut short on one side is never passed on as whole: a response the site cuts short
// reaches the browser without its last chunk, or short of its length, and the connection ends;
// a request body the browser cuts short fails the site's read.
TEST_F(Proxy, MessagesCutShortOnOneSideFailOnTheOther) {
  using End = RawHttpServer::End;
  RawHttpServer raw(*server_stack, kPort + 1);
  const std::string raw_site = raw.destination_hash() + ".rns:" + std::to_string(kPort + 1);
  const struct {
    std::string name;
    RawHttpServer::Script script;
    std::string body;  // all the site sent of it
  } cases[] = {
      {"chunked", {{{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"}}, End::eof},
       "helloabc"},
      {"sized", {{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789"}}, End::teardown}, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw.serve(c.script);
    TcpHttpConnection browser(proxy->port());
    browser.send(get("http://" + raw_site + "/"));
    const auto answer = browser.receive();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(c.body.starts_with(answer.body)) << answer.body;
    EXPECT_NE(answer.failure, "") << answer.body;
    EXPECT_TRUE(browser.closed_by_peer(5s));
  }

  std::promise<std::string> upload;
  server->add_handler("/upload", [&upload](RequestIO& request, Response&, const PathParams&) {
    try {
      upload.set_value("whole: " + std::string(meshlark::as_text(request.readall())));
    } catch (const meshlark::HttpParserError& error) {
      upload.set_value(std::string("failed: ") + error.what());
    }
  }, "POST");
  {
    TcpHttpConnection browser(proxy->port());
    browser.send("POST http://" + site + "/upload HTTP/1.1\r\nHost: " + site +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    ASSERT_TRUE(lines.wait_for_ending(" POST /upload", 10s));
  }  // the browser goes before the body ends
  auto outcome = upload.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get().starts_with("failed: HTTP message cut short"));
}

// An HTTP/1.0 client knows no chunked bodies and keeps no connection: a body of unknown length
// runs to the connection's end, a known one keeps its length, and the connection ends either way.
TEST_F(Proxy, Http10ClientsGetNoChunksAndAConnectionThatEnds) {
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized);
    const std::string target = "http://" + site + (sized ? "/big" : "/big-unsized");
    TcpHttpConnection browser(proxy->port());
    browser.send("GET " + target + " HTTP/1.0\r\nHost: " + site + "\r\nConnection: keep-alive\r\n\r\n");
    const auto answer = browser.receive();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.failure, "");
    EXPECT_TRUE(answer.body == pattern_text(kBig)) << answer.body.size();
    EXPECT_EQ(answer.header("transfer-encoding"), "");
    EXPECT_EQ(answer.header("content-length"), sized ? std::to_string(kBig) : "");
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(browser.closed_by_peer(5s));
  }
}

TEST_F(Proxy, AnswersItselfForWhatItDoesNotServe) {
  const struct {
    std::string request;
    int status;
    std::string text;
    bool closes;
  } cases[] = {
      {get("http://example.com/"), 403, "only Reticulum sites", false},
      {get("http://127.0.0.1:" + std::to_string(proxy->port()) + "/"), 403, "only Reticulum sites", false},
      {get("http://" + site.substr(1) + "/"), 403, "only Reticulum sites", false},  // 31 digits
      {get("http://zz" + site.substr(2) + "/"), 403, "only Reticulum sites", false},
      {get("https://" + site + "/"), 403, "only Reticulum sites", false},
      {"GET /relative HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, "only Reticulum sites", false},
      {"POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\n", 403,
       "only Reticulum sites", true},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 405, "no tunnels", true},
      {"BREW /pot HTTP/1.1\r\n\r\n", 400, "not valid HTTP", true},
      // The target of an absolute-form request names the site, whatever Host says.
      {"GET http://example.com/ HTTP/1.1\r\nHost: " + site + "\r\n\r\n", 403, "only Reticulum sites", false},
      // A body declared with a blank after its length is a body all the same: the refusal ends
      // the connection rather than leave it half-read.
      {"POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5 \r\n\r\nhello", 403,
       "only Reticulum sites", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TcpHttpConnection browser(proxy->port());
    browser.send(c.request);
    const auto answer = browser.receive();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    EXPECT_EQ(answer.header("connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(browser.closed_by_peer(5s));
    } else {
      browser.send(get("http://" + site + "/still-open"));
      EXPECT_EQ(browser.receive().status, 200);
    }
  }
  // The log names what was refused: a tunnel with the host it was for.
  EXPECT_TRUE(lines.wait_for_ending(" CONNECT example.com:443 405", 5s));
  EXPECT_TRUE(lines.wait_for_ending(" GET http://example.com/ 403", 5s));
}

TEST_F(Proxy, UnreachableSiteIsAGatewayTimeoutPage) {
  meshlark::gateway::ForwardProxyOptions options;
  options.listen_port = 0;
  options.identity_path = (home.dir() / "proxy-identity").string();
  options.connect_timeout = 1.0;
  options.stack = client_stack.reticulum.get();
  meshlark::gateway::ForwardProxy impatient(options);
  impatient.start();
  const auto answer = exchange_over_tcp(impatient.port(), get("http://" + std::string(32, '7') + ".rns/"));
  EXPECT_EQ(answer.status, 504);
  EXPECT_NE(answer.body.find(std::string(32, '7') + ".rns could not be reached over Reticulum in time"),
            std::string::npos)
      << answer.body;
  // What to try, not only what failed.
  EXPECT_NE(answer.body.find("No path to it became known"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("Reload the page to try again."), std::string::npos) << answer.body;
}

TEST_F(Proxy, RequestsOnSeparateConnectionsTravelTogether) {
  auto fetch_meeting = [this] { return exchange_over_tcp(proxy->port(), get("http://" + site + "/meet")).body; };
  auto first = std::async(std::launch::async, fetch_meeting);
  auto second = std::async(std::launch::async, fetch_meeting);
  EXPECT_EQ(first.get(), "together");
  EXPECT_EQ(second.get(), "together");
}

// Beyond the limit a newcomer takes the place of a connection that carries no request (see
// SlowConnectionsMakeRoomForNewClients); when every connection is answering one, it is turned
// away.
TEST_F(Proxy, ConnectionsBeyondTheLimitAreTurnedAway) {
  start_proxy([](auto& options) { options.max_connections = 2; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server->add_handler("/held", [this, released](RequestIO&, Response&, const PathParams&) {
    {
      std::lock_guard lock(meet_mutex);
      ++meeting;
    }
    meet_changed.notify_all();
    released.wait_for(20s);
  });
  TcpHttpConnection first(proxy->port());
  TcpHttpConnection second(proxy->port());
  for (auto* browser : {&first, &second}) browser->send(get("http://" + site + "/held"));
  {
    std::unique_lock lock(meet_mutex);
    ASSERT_TRUE(meet_changed.wait_for(lock, 10s, [this] { return meeting == 2; }));
  }
  TcpHttpConnection third(proxy->port());
  third.send(get("http://" + site + "/turned-away"));
  const auto answer = third.receive();
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(third.closed_by_peer(5s));
  release.set_value();
  for (auto* browser : {&first, &second}) EXPECT_EQ(browser->receive().status, 200);
}

TEST_F(Proxy, StopEndsOpenConnections) {
  TcpHttpConnection browser(proxy->port());
  browser.send(get("http://" + site + "/before-stop"));
  EXPECT_EQ(browser.receive().status, 200);
  proxy->stop();
  EXPECT_TRUE(browser.closed_by_peer(5s));
  EXPECT_THROW(TcpHttpConnection late(proxy->port()), std::system_error);
}

// What the proxy reads from a browser it reads strictly, as a site behind it would: a request
// either parses as every reader would take it and travels on, or is refused with its status and
// the connection closed, never left half-read.
TEST_F(Proxy, RequestsAreReadStrictlyAndRefusalsCloseTheConnection) {
  const std::string target = "http://" + site + "/echo";
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + site + "\r\n";
  const struct {
    std::string request;
    int status;
    std::string text;  // in the echo, or in the refusal page
  } cases[] = {
      // Blanks around a value are not part of it: a length with a blank after it is a length.
      {head + "Content-Length: 5 \r\n\r\nhello", 200, "\n\nhello"},
      // Connection cannot name away what the site needs to read the request.
      {head + "Connection: host, content-length\r\nContent-Length: 2\r\n\r\nhi", 200, "host: " + site + "\n"},
      // The target wins over Host, and the site hears the target's host.
      {"GET " + target + " HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "host: " + site + "\n"},
      {head + "x-a : 1\r\n\r\n", 400, "Invalid header field name"},
      {head + "bad name: 1\r\n\r\n", 400, "Invalid header field name"},
      {head + "x-a: 1\r\n folded\r\n\r\n", 400, "obs-fold"},
      {head + "Host: example.com\r\n\r\n", 400, "more than one Host"},
      {head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "gzip is not supported"},
      {"GET " + target + " HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n", 431, "exceeds"},
      {"GET http://" + std::string(70000, 'h') + "/ HTTP/1.1\r\n\r\n", 414, "exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    TcpHttpConnection browser(proxy->port());
    browser.send(c.request);
    const auto answer = browser.receive();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    if (c.status == 200) {
      browser.send(get("http://" + site + "/next"));
      EXPECT_TRUE(browser.receive().body.starts_with("GET /next\n"));
    } else {
      EXPECT_EQ(answer.header("connection"), "close");
      EXPECT_TRUE(browser.closed_by_peer(5s));
    }
  }
}

// An answer in a transfer coding the proxy does not undo reaches the browser with its label,
// never as coded bytes passed off as plain ones.
TEST_F(Proxy, AnswersInOtherTransferCodingsKeepTheirLabel) {
  RawHttpServer raw(*server_stack, kPort + 1);
  raw.serve({{{"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\nGZIPPED"}}, RawHttpServer::End::eof});
  TcpHttpConnection browser(proxy->port());
  browser.send(get("http://" + raw.destination_hash() + ".rns:" + std::to_string(kPort + 1) + "/"));
  const auto answer = browser.receive();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("transfer-encoding"), "gzip, chunked");
  EXPECT_EQ(answer.body, "GZIPPED");
  EXPECT_EQ(answer.failure, "");
}

// Sends `piece` every 100 ms from its own thread until it is destroyed or the peer closes: a
// browser that trickles a head or a body.
class Trickle {
 public:
  Trickle(TcpHttpConnection& connection, std::string piece)
      : _thread([this, &connection, piece = std::move(piece)] {
          for (int i = 0; i < 300 && !_stop; ++i) {
            std::this_thread::sleep_for(100ms);
            try {
              connection.send(piece);
            } catch (const std::exception&) {
              return;  // the proxy closed the connection
            }
          }
        }) {}
  ~Trickle() {
    _stop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A site that answers an upload before its body has arrived, and then ends its link: the
// browser gets the answer while it is still sending (or silent), told that the connection
// ends; the rest of its body is not read, so no request after it waits on a connection that
// nobody reads.
TEST_F(Proxy, AnEarlyAnswerToAnUploadReachesTheBrowserAtOnce) {
  RawHttpServer raw(*server_stack, kPort + 1);
  const std::string raw_site = raw.destination_hash() + ".rns:" + std::to_string(kPort + 1);
  raw.serve({{{"HTTP/1.1 413 Content Too Large\r\ncontent-length: 5\r\n\r\nearly"}}, RawHttpServer::End::teardown});
  for (const bool trickling : {true, false}) {
    for (const std::string framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n186a0\r\n"}) {
      SCOPED_TRACE(framing + (trickling ? "trickling" : "silent"));
      TcpHttpConnection browser(proxy->port());
      browser.send("POST http://" + raw_site + "/upload HTTP/1.1\r\nHost: " + raw_site + "\r\n" + framing +
                   std::string(1000, 'x'));
      std::optional<Trickle> rest;
      if (trickling) rest.emplace(browser, "y");
      // Well within the proxy's 30 s wait for a silent browser.
      const auto answer = browser.receive("POST", 10s);
      EXPECT_EQ(answer.status, 413);
      EXPECT_EQ(answer.body, "early");
      EXPECT_EQ(answer.header("connection"), "close");
      EXPECT_TRUE(browser.closed_by_peer(5s));
    }
  }
}

// A head trickled a line at a time is cut off at its time limit, however steadily it comes.
TEST_F(Proxy, AHeadMustArriveWholeInTime) {
  start_proxy([](auto& options) { options.head_timeout = 1s; });
  TcpHttpConnection browser(proxy->port());
  browser.send("GET http://" + site + "/ HTTP/1.1\r\n");
  const Trickle lines(browser, "X-Slow: 1\r\n");
  const auto answer = browser.receive("GET", 10s);
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(browser.closed_by_peer(5s));
}

// Connections that carry no request (heads still arriving, or idle) cannot shut new clients
// out: a newcomer takes the place of the longest-waiting one, of its own client first when that
// client is at its share of them, else of the client holding the most.
TEST_F(Proxy, SlowConnectionsMakeRoomForNewClients) {
  start_proxy([](auto& options) {
    options.max_connections = 4;
    options.max_waiting_per_client = 3;
  });
  const std::string slow_head = "GET http://" + site + "/slow HTTP/1.1\r\n";
  TcpHttpConnection browser(proxy->port());  // 127.0.0.1, served and then idle: the oldest
  browser.send(get("http://" + site + "/first"));
  EXPECT_EQ(browser.receive().status, 200);
  std::vector<std::unique_ptr<TcpHttpConnection>> slow;  // 127.0.0.2 at its share, the proxy full
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<TcpHttpConnection>(proxy->port(), "127.0.0.2"));
    slow.back()->send(slow_head);
  }
  // The slow client's next connection replaces its own oldest, not the older idle browser's.
  TcpHttpConnection fourth(proxy->port(), "127.0.0.2");
  fourth.send(slow_head);
  EXPECT_TRUE(slow[0]->closed_by_peer(5s));
  // A new client at the overall limit replaces the heaviest client's oldest.
  TcpHttpConnection newcomer(proxy->port());
  newcomer.send(get("http://" + site + "/newcomer"));
  EXPECT_EQ(newcomer.receive().status, 200);
  EXPECT_TRUE(slow[1]->closed_by_peer(5s));
  browser.send(get("http://" + site + "/again"));
  EXPECT_EQ(browser.receive().status, 200);
}
