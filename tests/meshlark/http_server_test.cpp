// HttpServer and HttpClient over two stacks in one process: routing, the 400/404/408/500 answers,
// sequence handlers, and the server's log lines.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "meshlark/event.h"
#include "meshlark/reticulum/identity_store.h"
#include "meshlark/server/async_generator.h"
#include "support/async_wait.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::AsyncGenerator;
using meshlark::Generator;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

// Gives these tests a suite name of their own on top of the shared in-memory fixture.
class Server : public HttpOverMemory {};

void answer(Response& response, std::string text) { response.body(meshlark::to_bytes(text)); }

// Labels a parameter with the type it holds. std::to_string prints doubles with six decimals, so
// 1.5 reads "float:1.500000"; any other alternative is printed as "int:".
std::string describe(const meshlark::ParamValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "str:" + held;
        } else if constexpr (std::is_same_v<T, bool>) {
          return held ? "bool:true" : "bool:false";
        } else if constexpr (std::is_same_v<T, double>) {
          return "float:" + std::to_string(held);
        } else {
          return "int:" + std::to_string(held);
        }
      },
      value);
}

// Answers with its name and its parameters, e.g. "user id=int:42".
meshlark::HandlerType named(std::string name) {
  // name is captured by value, because the handler is called long after named() has returned.
  return [name](RequestIO&, Response& response, const PathParams& params) {
    std::string text = name;
    // Parameters are written in the container's order; the expected "post id=int:-7
    // slug=str:hello" has id before slug.
    for (const auto& [key, value] : params) text += " " + key + "=" + describe(value);
    answer(response, text);
  };
}

}  // namespace

TEST_F(Server, RoutesByMethodAndTypedPatternWithErrorAnswers) {
  auto& http = make_server();
  http.add_handler("/users/{id:int}", named("user"));
  // Registered after the {id:int} pattern, yet the exact path is chosen for "/users/me".
  http.add_handler("/users/me", named("me"));
  http.add_handler("/users/{id:int}/posts/{slug}", named("post"));
  http.add_handler("/scale/{factor:float}/{flag:bool}", named("scale"));
  // The method is given in lowercase here, and a POST request still matches it.
  http.add_handler("/items", named("create"), "post");
  http.route("/api/data")(named("data"));
  http.add_handler("/fail", [](RequestIO&, Response&, const PathParams&) { throw std::runtime_error("boom"); });
  // Throws a value that is not a std::exception, which gets the generic 500 text.
  http.add_handler("/fail-oddly", [](RequestIO&, Response&, const PathParams&) { throw 42; });
  // Sets only the status, so the answer's body is empty.
  http.add_handler("/created", [](RequestIO&, Response& response, const PathParams&) { response.status = 201; });
  start_server();

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/users/42", 200, "user id=int:42"},
      {"GET", "/users/me", 200, "me"},  // the exact key wins over the earlier pattern
      {"GET", "/users/-7/posts/hello", 200, "post id=int:-7 slug=str:hello"},
      {"GET", "/scale/1.5/false", 200, "scale factor=float:1.500000 flag=bool:true"},
      {"GET", "/api/data/", 200, "data"},  // a trailing slash still fits through the scan
      {"POST", "/items", 200, "create"},
      {"GET", "/items", 404, "Not Found"},  // registered for POST only
      {"GET", "/nowhere", 404, "Not Found"},
      {"GET", "/users/abc", 400, "Bad Request"},
      {"GET", "/users/{id:int}", 400, "Bad Request"},  // the pattern text itself, taken exactly
      {"GET", "/fail", 500, "boom"},
      {"GET", "/fail-oddly", 500, "Internal Server Error"},  // not a std::exception
      {"GET", "/created", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // fetch returns status, reason, headers and body as the client read them.
    auto reply = fetch(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // The server logs a line ending in " METHOD PATH STATUS" for each answer; waiting for it keeps
    // the log checks in order.
    EXPECT_TRUE(lines.wait_for_ending(" " + c.method + " " + c.path + " " + std::to_string(c.status), 5s));
  }
  // The failing handler's error is reported on standard error as well as answered.
  const auto errors = lines.err();
  // The message of the exception thrown by /fail appears at the end of a standard-error line.
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const auto& line) { return line.ends_with("boom"); }));
  // The status a handler set brings its own reason phrase.
  EXPECT_EQ(fetch("GET", "/created").reason, "Created");
}

TEST_F(Server, DefaultHandlerAnswersEveryPathWithoutParameters) {
  auto& http = make_server();
  http.add_handler("/known", named("known"));
  http.set_default_handler(named("fallback"));
  start_server();
  EXPECT_EQ(fetch("GET", "/known").body, "known");
  // An unregistered path with any method reaches the default handler, which gets no parameters and
  // so answers just "fallback".
  EXPECT_EQ(fetch("DELETE", "/anything/at/all").body, "fallback");
  EXPECT_EQ(fetch("GET", "/{x}").status, 400);  // a placeholder-like segment cannot be mapped
}

TEST_F(Server, LogsConnectRequestAnswerAndClose) {
  make_server().set_default_handler(named("ok"));
  start_server();
  std::string link_text;
  std::size_t answer_size = 0;
  {
    // The client lives only inside this block; destroying it closes the link that the "Closed:"
    // line reports.
    auto client = make_client();
    auto response = client->get("/logged?q=mesh%20net&page=2");
    EXPECT_EQ(read_body(*response), "ok");
    // The answer as written: its status line, headers and body.
    answer_size = std::string("HTTP/1.1 200 OK\r\n\r\nok").size();
    for (const auto& [name, values] : response->headers()) {
      for (const auto& value : values) answer_size += name.size() + 2 + value.size() + 2;
    }
    // The answer line starts with the link's text, which is taken up to the first space.
    const auto answered = lines.wait_for_ending(" GET /logged?q=mesh%20net&page=2 200", 5s);
    ASSERT_TRUE(answered);
    link_text = answered->substr(0, answered->find(' '));
  }
  ASSERT_TRUE(lines.wait_for_ending("Closed: " + link_text, 10s));
  const std::string target = " GET /logged?q=mesh%20net&page=2";
  const std::vector<std::string> expected = {"Connected: " + link_text, link_text + target,
                                             link_text + target + " 200", "Closed: " + link_text};
  // out() lines are compared without the bracketed time stamp that raw_out() lines carry.
  EXPECT_EQ(lines.out(), expected);
  // As written: each after the local time; the answer with its bytes (head and body) and seconds.
  const auto raw = lines.raw_out();
  ASSERT_EQ(raw.size(), 4u);
  // Matches a stamp such as "[YYYY-MM-DD HH:MM:SS] " at the start of each raw line.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  for (const auto& line : raw) EXPECT_TRUE(std::regex_search(line, std::regex("^" + stamp))) << line;
  std::smatch figures;
  // The answer line ends with the status, the byte count followed by "B", and the seconds with
  // three decimals followed by "s".
  ASSERT_TRUE(std::regex_search(raw[2], figures, std::regex(" 200 (\\d+) B (\\d+\\.\\d{3}) s$"))) << raw[2];
  EXPECT_EQ(std::stoul(figures[1]), answer_size) << raw[2];
  EXPECT_LT(std::stod(figures[2]), 60.0);
}

// An embedding program takes the lines itself: none reach the process's streams.
TEST_F(Server, LogOptionTakesEveryLine) {
  // Shared with the server, which may outlive the test's body.
  struct Taken {
    std::mutex mutex;
    std::vector<std::pair<meshlark::ServerLogKind, std::string>> lines;
  };
  // The log hook owns a shared_ptr to Taken, so the storage lasts as long as the server may call
  // it.
  const auto taken = std::make_shared<Taken>();
  meshlark::HttpServer::Options options;
  // The string_view is copied into a std::string by emplace_back, so the line outlives the call.
  options.log = [taken](meshlark::ServerLogKind kind, std::string_view line) {
    std::lock_guard lock(taken->mutex);
    taken->lines.emplace_back(kind, line);
  };
  auto& http = make_server(options);
  http.add_handler("/fails", [](RequestIO&, Response&, const PathParams&) { throw std::runtime_error("boom"); });
  http.set_default_handler(named("ok"));
  start_server();
  EXPECT_EQ(fetch("GET", "/fine").status, 200);
  EXPECT_EQ(fetch("GET", "/fails").status, 500);
  // Two links of four lines each, and the failure's report.
  constexpr std::size_t kAll = 9;
  const auto count = [&] {
    std::lock_guard lock(taken->mutex);
    return taken->lines.size();
  };
  // Lines come from server threads, so this polls for up to 100 × 50 ms = 5 s until all nine have
  // arrived.
  for (int i = 0; i < 100 && count() < kAll; ++i) std::this_thread::sleep_for(50ms);
  // Holds the lock for the rest of the test, so the vector does not change while it is read.
  std::lock_guard lock(taken->mutex);
  const auto& lines_taken = taken->lines;
  ASSERT_EQ(lines_taken.size(), kAll);
  EXPECT_EQ(lines_taken[0].second.substr(0, 11), "Connected: ");
  // Lines taken through the option carry no time stamp, and the link text appears as hex in angle
  // brackets.
  EXPECT_TRUE(std::regex_search(lines_taken[2].second, std::regex("^<[0-9a-f]+> GET /fine 200 \\d+ B [0-9.]+ s$")))
      << lines_taken[2].second;
  const auto failures = std::count_if(lines_taken.begin(), lines_taken.end(), [](const auto& entry) {
    return entry.first == meshlark::ServerLogKind::failure && entry.second.ends_with(" failed: boom");
  });
  EXPECT_EQ(failures, 1);
  // With a log hook set, neither the standard output nor the standard error of the process gets a
  // line.
  EXPECT_TRUE(lines.out().empty());
  EXPECT_TRUE(lines.err().empty());
}

TEST_F(Server, GeneratorHandlerRunsAfterTheRequestStreamClosedAndBeforeTheAnswer) {
  auto& http = make_server();
  http.add_handler("/count", [](RequestIO& request, Response& response, const PathParams&) -> Generator<> {
    std::string text;
    text += request.read().empty() ? "closed" : "open";  // runs only once the stream is closed
    for (int i = 0; i < 3; ++i) {
      text += " " + std::to_string(i);
      // Each co_yield ends one step; the answer is set only after the third.
      co_yield {};
    }
    answer(response, text);
  });
  http.add_handler("/broken", [](RequestIO&, Response&, const PathParams&) -> Generator<> {
    co_yield {};
    // The failure comes after one step has run; the client gets 500 with the exception's message
    // as body.
    throw std::runtime_error("sequence failed");
  });
  start_server();
  // The body shows the request stream was already closed when the handler read it, followed by the
  // three steps.
  EXPECT_EQ(fetch("GET", "/count").body, "closed 0 1 2");
  auto broken = fetch("GET", "/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "sequence failed");
}

TEST_F(Server, AsynchronousHandlerAwaitsATimerBetweenSteps) {
  auto& http = make_server();
  http.add_handler("/slow", [](RequestIO&, Response& response, const PathParams& params) -> AsyncGenerator<> {
    const auto started = std::chrono::steady_clock::now();
    // The timer runs on the coroutine's own executor.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int step = 0; step < 2; ++step) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_yield {};
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Two waits of 50 ms each mean at least 100 ms passed before the answer.
    answer(response, waited >= 100ms ? "waited" : "too early");
    // The route has no parameters, so a correct call answers 202.
    response.status = params.empty() ? 202 : 500;
  });
  start_server();
  auto reply = fetch("GET", "/slow");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "waited");
  EXPECT_TRUE(lines.wait_for_ending(" GET /slow 202", 5s));
}

TEST_F(Server, MalformedRequestGetsItsStatusAndOtherLinksAreStillServed) {
  make_server().set_default_handler(named("fine"));
  start_server();
  const std::string many_headers = [] {
    std::string head = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= meshlark::HttpParser::max_header_count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  const struct {
    std::string bytes;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET /" + std::string(meshlark::HttpParser::max_head_bytes, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(meshlark::HttpParser::max_head_bytes, 'v') + "\r\n\r\n", 431},
      {many_headers, 431},
      // Lines other readers would take differently.
      {"GET / HTTP/1.1\r\nx-a : 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nbad name: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // A body in a coding the server does not apply.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    // Opens a raw link to the server's destination and port, so bytes can be sent that the client
    // would never build.
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    // false keeps the stream open after the bytes, so only the parser's verdict ends the exchange.
    raw.send(bytes, false);
    const std::string response = raw.response(10s);
    // Error answers carry their reason phrase both in the status line and as the body.
    const std::string reason(Response::reason_text(status));
    EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + reason)) << response;
    EXPECT_TRUE(lines.wait_for_ending(" " + std::to_string(status), 5s));
  }
  // After every refused link, a normal request on a new link is still served.
  EXPECT_EQ(fetch("GET", "/").body, "fine");
}

TEST_F(Server, RequestCutShortIsAnswered400AndNeverPassesAsWhole) {
  std::atomic<int> answered{0};
  make_server().set_default_handler([&](RequestIO& request, Response& response, const PathParams&) {
    // Echoes the whole body, so a cut request passing as whole would show up in the answered
    // count.
    response.body(request.readall());
    ++answered;
  });
  start_server();
  const std::vector<std::string> cut = {
      "POST /echo HTTP/1.1\r\nContent-Length: 50\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc0\r\n\r\n",  // no CRLF after the data
      "GET /abc HT",
      "GET /echo HTTP/1.1\r\nHost: exa",
  };
  for (const auto& bytes : cut) {
    SCOPED_TRACE(bytes);
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(bytes, true);  // the end of the stream: nothing more comes
    const std::string response = raw.response(10s);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << response;
  }
  // None of the cut requests reached the handler.
  EXPECT_EQ(answered.load(), 0);
}

// A body that breaks after part of the response went out: no second answer follows it (it would
// be read as the rest of the body); the link ends and the client's read fails.
TEST_F(Server, ResponseWhoseBodyBreaksReachesTheClientCutShort) {
  // Hands out "abc" on the first read and throws on every later one.
  class Breaking final : public meshlark::Reader {
   public:
    explicit Breaking(std::optional<std::size_t> length) : _length(length) {}
    meshlark::Bytes read(std::ptrdiff_t) override {
      if (_sent) throw std::runtime_error("the source broke");
      _sent = true;
      return meshlark::to_bytes("abc");
    }
    // A length makes the answer framed by Content-Length, while nullopt leaves the length to the
    // framing without one.
    std::optional<std::size_t> length() override { return _length; }

   private:
    const std::optional<std::size_t> _length;
    bool _sent = false;
  };
  auto& http = make_server();
  http.add_handler("/sized", [](RequestIO&, Response& response, const PathParams&) {
    // Promises 100 bytes but delivers only 3 before breaking.
    response.body(std::shared_ptr<meshlark::Reader>(std::make_shared<Breaking>(100)));
  });
  http.add_handler("/chunked", [](RequestIO&, Response& response, const PathParams&) {
    response.body(std::shared_ptr<meshlark::Reader>(std::make_shared<Breaking>(std::nullopt)));
  });
  start_server();
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto client = make_client();
    auto response = client->get(path);
    EXPECT_EQ(response->status(), 200);
    std::string body;
    try {
      // Reads until an empty piece arrives, which would mean the body ended as framed.
      for (auto piece = response->read(); !piece.empty(); piece = response->read()) body += meshlark::as_text(piece);
      // Reaching this line means the cut body read as complete.
      ADD_FAILURE() << "read whole: " << body;
    } catch (const meshlark::HttpParserError& error) {
      // The client sees the truncated body as an incomplete message.
      EXPECT_EQ(error.kind(), meshlark::HttpParserError::Kind::incomplete) << error.what();
    }
    EXPECT_EQ(body, "abc");
  }
}

TEST_F(Server, BytesAfterTheRequestAreNotMergedIntoIt) {
  std::atomic<int> served{0};
  make_server().set_default_handler([&](RequestIO& request, Response& response, const PathParams&) {
    // Answers with the path and every header name, so fields from the second request would show up
    // in the first answer.
    std::string text = request.url().path.value_or("");
    for (const auto& [name, values] : request.headers()) text += " " + name;
    answer(response, text);
    ++served;
  });
  start_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  // Two requests sent back to back in one write on the same link.
  raw.send("GET /first HTTP/1.1\r\nHost: a\r\nX-First: 1\r\n\r\nGET /second HTTP/1.1\r\nHost: b\r\nX-Second: 2\r\n\r\n",
           false);
  EXPECT_TRUE(raw.response(10s).ends_with("\r\n\r\n/first host x-first"));
  EXPECT_TRUE(lines.wait_for_ending(" GET /first 200", 5s));
  // Leaves time for a second request to be served before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(served.load(), 1);
}

TEST_F(Server, StalledBodyFailsTheHandlersReadAndTearsTheLinkDown) {
  std::promise<std::string> failure;
  // The short second timing argument lets the seven missing bytes stall the read well within the
  // test's 10 s wait.
  make_server(60.0, 0.3).set_default_handler([&](RequestIO& request, Response&, const PathParams&) {
    try {
      (void)request.readall();
      failure.set_value("none");
    } catch (const meshlark::TransportError& error) {
      failure.set_value(error.what());
      // Rethrown so the server answers the stalled request itself, which the client sees as 408.
      throw;
    }
  });
  start_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  raw.send("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false);  // 7 bytes never come
  auto failed = failure.get_future();
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(failed.get(), "Timeout waiting for body data");
  EXPECT_TRUE(raw.response(10s).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(raw.wait_closed(10s));
}

TEST_F(Server, RequestWithoutHostHeaderIsDispatchedWithoutWaitingForItsBody) {
  make_server().set_default_handler([](RequestIO& request, Response& response, const PathParams&) {
    // With no Host field the handler still runs and reads the five body bytes it was sent.
    response.body(request.read());
  });
  start_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  raw.send("POST /nohost HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false);
  EXPECT_TRUE(raw.response(10s).ends_with("\r\n\r\nhello"));
}

TEST_F(Server, RequestHeadThatDoesNotArriveInTimeGets408) {
  // A 0.3 s timing argument, so a head that never completes runs out of time quickly.
  make_server(0.3).set_default_handler(named("late"));
  start_server();
  // Tests both nothing sent and a request line cut off midway.
  for (const std::string partial : {"", "GET /slo"}) {
    SCOPED_TRACE(partial);
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(partial, false);
    const std::string response = raw.response(10s);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << response;
    // Neither method nor path was parsed, so the log line shows "None None" before the status.
    EXPECT_TRUE(lines.wait_for_ending(raw.link_text() + " None None 408", 5s));
    EXPECT_TRUE(raw.wait_closed(10s));  // the server lets go of the link once it was answered
  }
}

TEST_F(Server, PeerThatEndsItsStreamWithoutARequestGetsNoAnswer) {
  make_server().set_default_handler(named("unused"));
  start_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  // true ends the stream at once, with no bytes sent.
  raw.send("", true);
  EXPECT_EQ(raw.response(1s), "");
  // The request thread ends with its failure reported, answering nothing.
  for (int i = 0; i < 100 && lines.err().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(lines.err().empty());
  EXPECT_NE(lines.err().front().find("No request target was received"), std::string::npos);
}

TEST_F(Server, BusyHandlersQueueRequestsThenRefuseWith503) {
  auto release = std::make_shared<meshlark::Event>();
  // One handler thread and room for one waiting request, so a third request at once is refused.
  make_server({.handler_threads = 1, .queued_requests = 1})
      .set_default_handler([release](RequestIO&, Response& response, const PathParams&) {
        // Each handler blocks for up to 10 s until release is set.
        release->wait(10.0);
        answer(response, "done");
      });
  start_server();
  // Sets release when the test's scope ends, so an early assertion failure does not leave handlers
  // waiting.
  meshlark::test::OnExit unblock([&] { release->set(); });
  std::vector<std::unique_ptr<RawHttpLink>> raws;
  for (int i = 0; i < 3; ++i) {
    raws.push_back(std::make_unique<RawHttpLink>(*client_stack, *server->destination_hash(), kPort));
    raws.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n", false);
    if (i == 0) {
      // Waiting for the first request's log line ensures the single thread is occupied before the
      // others arrive.
      ASSERT_TRUE(lines.wait_for_ending(" GET /0", 10s));  // the one thread is busy
    }
  }
  // One of the later two waits in the queue; the other finds it full.
  std::string refused;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       refused.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    for (int i = 1; i < 3; ++i) {
      // responses(1, 0s) checks without waiting whether one answer has already come on this link.
      if (raws[i]->responses(1, 0s).size() == 1) refused = raws[i]->responses(1, 0s)[0];
    }
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  release->set();
  int done = 0;
  // The first request and the queued one both answer "done"; the refused one does not, which gives
  // 2.
  for (auto& raw : raws) done += raw->response(10s).ends_with("\r\n\r\ndone") ? 1 : 0;
  EXPECT_EQ(done, 2);
}

namespace {
// Reads the "Threads:" line of the Linux process status file; returns 0 when the line is not
// found.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // substr(8) skips the "Threads:" label, and std::stoul skips the whitespace before the number.
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}
}  // namespace

TEST_F(Server, LinksWaitingForTheirRequestHeadHoldNoThread) {
  make_server({.handler_threads = 1}).set_default_handler(named("served"));
  start_server();
  constexpr std::size_t kLinks = 24;
  const std::size_t threads_before = process_threads();
  std::vector<std::unique_ptr<RawHttpLink>> waiting;
  for (std::size_t i = 0; i < kLinks; ++i) {
    waiting.push_back(std::make_unique<RawHttpLink>(*client_stack, *server->destination_hash(), kPort));
    // Even-numbered links send an unfinished head, odd-numbered ones send nothing.
    waiting.back()->send(i % 2 == 0 ? "GET /partial HTTP/1.1\r\nHost: x" : "", false);
  }
  // The single handler thread still serves a complete request while all the other links wait.
  EXPECT_EQ(fetch("GET", "/").body, "served");  // the one handler thread is free
  // Fewer new threads than waiting links shows those links do not each hold one.
  EXPECT_LT(process_threads() - threads_before, kLinks);
}

TEST_F(Server, LifecycleAccessorsAndRestartKeepTheDestination) {
  auto& http = make_server();
  EXPECT_EQ(http.port(), kPort);
  // Before start, the server has no destination hash.
  EXPECT_FALSE(http.destination_hash());
  EXPECT_FALSE(http.is_running());
  http.stop();  // before start: only the flag
  EXPECT_FALSE(http.destination_hash());

  http.start();
  EXPECT_TRUE(http.is_running());
  // start writes the server's identity to a file in the fixture's home directory, and it is read
  // back here.
  const auto identity = RNS::Identity::from_file((home.dir() / "server-identity").string());
  ASSERT_TRUE(identity);
  // The hash is derived from that identity and the port, then compared as hex text.
  EXPECT_EQ(http.destination_hash(), RNS::hexrep(meshlark::reticulum::http_destination_hash(*identity, kPort)));
  const auto first = http.destination_hash();

  http.stop();
  EXPECT_FALSE(http.is_running());
  // stop keeps the destination hash.
  EXPECT_EQ(http.destination_hash(), first);
  auto refused = make_client(60.0, 30.0, 1.0);
  // With the server stopped, the client's connect fails with TransportError.
  EXPECT_THROW(refused->connect(), meshlark::TransportError);

  http.start();  // reloads the same identity file
  EXPECT_EQ(http.destination_hash(), first);
  http.set_default_handler(named("again"));  // registration while running is allowed
  EXPECT_EQ(fetch("GET", "/").body, "again");
}

// Every answer passes the response filters before it is framed and sent: a filter that replaces
// the body (as compression would) gets the framing of the new body, on GET and on HEAD, and the
// answers the server gives itself pass them too.
TEST_F(Server, ResponseFiltersSeeEveryAnswerBeforeItIsFramed) {
  auto& http = make_server();
  http.add_handler("/page", named("page"));
  // HEAD needs its own registration for the same path.
  http.add_handler("/page", named("page"), "HEAD");
  http.add_response_filter(
      [](RequestIO& request, Response& response) { response.set_header("x-filtered", request.method()); });
  http.add_response_filter([](RequestIO&, Response& response) {
    // Only byte bodies are changed; a body given as a Reader passes through untouched.
    if (const auto* bytes = std::get_if<meshlark::Bytes>(&response.body())) {
      std::string text(meshlark::as_text(*bytes));
      for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      response.body(meshlark::to_bytes(text + "!"));
    }
  });
  start_server();
  // Returns the first value of a header, or "-" when it is absent.
  const auto header = [](const Reply& reply, const std::string& name) {
    const auto* values = reply.headers.find(name);
    return values && !values->empty() ? values->front() : std::string("-");
  };
  const auto page = fetch("GET", "/page");
  EXPECT_EQ(page.body, "PAGE!");
  // The length is the filtered body's: five bytes for "PAGE!", not the handler's four for "page".
  EXPECT_EQ(header(page, "content-length"), "5");
  EXPECT_EQ(header(page, "x-filtered"), "GET");
  const auto head = fetch("HEAD", "/page");
  EXPECT_EQ(head.body, "");
  // HEAD gets the length of the body it would have had, with no body sent.
  EXPECT_EQ(header(head, "content-length"), "5");
  EXPECT_EQ(header(head, "x-filtered"), "HEAD");
  const auto missing = fetch("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  // The server's own 404 answer passes through the filters too, so its text comes back uppercased
  // with "!".
  EXPECT_EQ(missing.body, "NOT FOUND!");
}
