#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "meshlark/compat/errors.h"
#include "meshlark/http/callbacks.h"
#include "meshlark/http/parser.h"

namespace meshlark {
namespace {

// Every event the collector forwards, as text; body pieces of one run are joined, since how a
// body is cut into pieces follows the feeds.
struct EventLog {
  explicit EventLog(HttpParser::Mode mode) : parser(callbacks, mode) {}

  void feed(std::string_view text) { parser.feed_data(as_bytes(text)); }

  std::vector<std::string> events;
  Callbacks callbacks{{
      .on_message_begin =
          [this] {
            events.push_back("begin");
            callbacks.body_event.set();  // no reader here: let bodies through
          },
      .on_url =
          [this](const URL& url) { events.push_back(parser.get_method() + " " + url.to_string()); },
      .on_header = [this](const std::string& name,
                          const std::string& value) { events.push_back(name + "=" + value); },
      .on_headers_complete = [this] { events.push_back("headers complete"); },
      .on_body =
          [this](ReadableBuffer body) {
            if (events.empty() || !events.back().starts_with("body ")) events.push_back("body ");
            events.back().append(as_text(body));
          },
      .on_message_complete = [this] { events.push_back("complete"); },
      .on_chunk_header = [this] { events.push_back("chunk"); },
      .on_chunk_complete = [this] { events.push_back("chunk complete"); },
      .on_status = [this](const std::string& status) { events.push_back("status " + status); },
  }};
  HttpParser parser;
};

constexpr std::string_view kChunkedRequest =
    "POST /upload?x=1 HTTP/1.1\r\n"
    "Host: example.org\r\n"
    "X-Folded: first\r\n second\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "6\r\n world\r\n"
    "0\r\n"
    "Trailer: t\r\n"
    "\r\n";

constexpr std::string_view kResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-A: b\r\n\r\nabcde";

TEST(HttpParser, ReportsTheEventsOfAWholeMessage) {
  EventLog request(HttpParser::Mode::request);
  request.feed(kChunkedRequest);
  EXPECT_EQ(request.events,
            (std::vector<std::string>{"begin", "POST /upload?x=1", "host=example.org",
                                      "x-folded=first second", "transfer-encoding=chunked",
                                      "headers complete", "chunk", "body hello", "chunk complete",
                                      "chunk", "body  world", "chunk complete", "chunk",
                                      "trailer=t", "chunk complete", "complete"}));

  EventLog response(HttpParser::Mode::response);
  response.feed(kResponse);
  EXPECT_EQ(response.events,
            (std::vector<std::string>{"begin", "status Not Found", "content-length=5", "x-a=b",
                                      "headers complete", "body abcde", "complete"}));
  EXPECT_EQ(response.parser.get_status_code(), 404);
}

TEST(HttpParser, MessageSplitAnywhereParsesAsIfFedWhole) {
  EventLog whole(HttpParser::Mode::request);
  whole.feed(kChunkedRequest);
  EventLog bytewise(HttpParser::Mode::request);
  for (char c : kChunkedRequest) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.events, whole.events);
  EXPECT_EQ(bytewise.callbacks.headers(), whole.callbacks.headers());

  EventLog whole_response(HttpParser::Mode::response);
  whole_response.feed(kResponse);
  for (std::size_t split = 0; split <= kResponse.size(); ++split) {
    EventLog split_response(HttpParser::Mode::response);
    split_response.feed(kResponse.substr(0, split));
    split_response.feed(kResponse.substr(split));
    EXPECT_EQ(split_response.events, whole_response.events) << "split at " << split;
  }
}

// A parser reads one message: the bytes after it (a connection's next message, or another
// protocol) are counted out of the feed, however the feeds cut them.
TEST(HttpParser, StopsAtTheEndOfItsMessage) {
  constexpr auto request = HttpParser::Mode::request;
  const struct {
    HttpParser::Mode mode;
    std::string message;
    std::string after;
  } cases[] = {
      {request, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", "GET /b HTTP/1.1\r\nHost: b\r\n\r\n"},
      {request, "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "GET /b HTTP/1.1\r\n\r\n"},
      {request, std::string(kChunkedRequest), "not HTTP at all"},
      {HttpParser::Mode::response, std::string(kResponse), "HTTP/1.1 200 OK\r\n\r\n"},
      {request, "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "\x81\x05hello"},
  };
  for (const auto& [mode, message, after] : cases) {
    SCOPED_TRACE(message);
    EventLog whole(mode);
    EXPECT_EQ(whole.parser.feed_data(as_bytes(message + after)), message.size());
    EXPECT_EQ(whole.parser.feed_data(as_bytes(after)), 0u);
    EXPECT_EQ(std::count(whole.events.begin(), whole.events.end(), "begin"), 1);
    EXPECT_EQ(whole.events.back(), "complete");

    EventLog split(mode);
    const std::string all = message + after;
    EXPECT_EQ(split.parser.feed_data(as_bytes(std::string_view(all).substr(0, message.size() - 1))),
              message.size() - 1);
    EXPECT_EQ(split.parser.feed_data(as_bytes(std::string_view(all).substr(message.size() - 1))), 1u);
    EXPECT_EQ(split.events, whole.events);
  }
}

TEST(HttpParser, RequestBeginsOnceTheMethodIsKnown) {
  EventLog log(HttpParser::Mode::request);
  log.feed("DELETE /pa");
  EXPECT_FALSE(log.callbacks.ready_event.is_set());
  EXPECT_EQ(log.parser.get_method(), "");
  log.feed("th HTTP/1.1\r\n");
  EXPECT_TRUE(log.callbacks.ready_event.is_set());
  EXPECT_EQ(log.parser.get_method(), "DELETE");
}

TEST(HttpParser, ResponseWithoutReasonPhraseHasAnEmptyStatusText) {
  EventLog log(HttpParser::Mode::response);
  log.feed("HTTP/1.1 204\r\n\r\n");
  EXPECT_EQ(log.callbacks.status(), "");
  EXPECT_EQ(log.parser.get_status_code(), 204);
  EXPECT_TRUE(log.callbacks.message_event.is_set());
}

// The kind of error a feed fails with.
template <typename... Feeds>
std::string failure_of(HttpParser::Mode mode, const Feeds&... feeds) {
  EventLog log(mode);
  try {
    (log.feed(feeds), ...);
  } catch (const HttpParserError&) {
    return "parse";
  } catch (const TextDecodingError&) {
    return "decoding";
  } catch (const InvalidValueError&) {
    return "value";
  } catch (const InvalidStateError&) {
    return "state";
  }
  return "none";
}

TEST(HttpParser, BadMessagesFailTheFeedWithTheirOwnError) {
  constexpr auto request = HttpParser::Mode::request;
  constexpr auto response = HttpParser::Mode::response;
  const std::string many_headers = [] {
    std::string head = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= HttpParser::max_header_count; ++i)
      head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  const std::string huge_value =
      "GET / HTTP/1.1\r\nX: " + std::string(HttpParser::max_head_bytes, 'v') + "\r\n\r\n";
  const struct {
    HttpParser::Mode mode;
    std::string input;
    std::string failure;
  } cases[] = {
      {request, "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", "parse"},
      {request, "BREW / HTTP/1.1\r\n\r\n", "parse"},
      {request, many_headers, "parse"},
      {request, huge_value, "parse"},
      {response, "HTTP/1.1 2000 OK\r\n\r\n", "parse"},
      {request, "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "decoding"},
      {request, "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", "decoding"},
      {response, "HTTP/1.1 200 \xc3\xa9\r\n\r\n", "decoding"},
      {request, "GET http://h:99999/ HTTP/1.1\r\n\r\n", "value"},
      {request, "GET http://[::1/ HTTP/1.1\r\n\r\n", "value"},
      {response, "HTTP/1.1 200 OK\r\nHost: h\r\n\r\n", "state"},
  };
  for (const auto& [mode, input, failure] : cases) {
    EXPECT_EQ(failure_of(mode, input), failure) << input;
  }
}

TEST(HttpParser, HookErrorsPassThroughAndStopTheParser) {
  Callbacks callbacks({.on_header = [](const std::string&, const std::string&) {
    throw std::domain_error("hook failed");
  }});
  HttpParser parser(callbacks, HttpParser::Mode::request);
  EXPECT_THROW(parser.feed_data(as_bytes("GET / HTTP/1.1\r\nX: 1\r\n\r\n")), std::domain_error);
  EXPECT_THROW(parser.feed_data(as_bytes("GET / HTTP/1.1\r\n\r\n")), HttpParserError);
}

TEST(HttpParser, BytesAfterAnUpgradeRequestAreDropped) {
  EventLog log(HttpParser::Mode::request);
  log.feed("GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello");
  log.feed("\x00\x01 not http");
  EXPECT_EQ(log.events.back(), "complete");
  EXPECT_EQ(log.callbacks.size(), 0u);
}

}  // namespace
}  // namespace meshlark
