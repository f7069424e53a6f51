/*
 * Feeds HTTP/1.1 text to HttpParser and checks what it reports through its callbacks. EventLog
 * turns each callback into a string, so whole runs can be compared as lists. The tests cover whole
 * messages, the same input cut at any byte, error kinds for bad input, how body framing is fixed
 * from the head, where parsing stops, skipped interim responses, and finish() on input that ends
 * early. failure_of runs the feeds and turns a thrown error into a label through kind_name. The
 * parser fills the Callbacks object, which the tests read afterwards through headers(),
 * trailers(), url() and its events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshlark/errors.h"
#include "meshlark/http/callbacks.h"
#include "meshlark/http/parser.h"

namespace meshlark {
namespace {

// Every event the collector forwards, as text; body pieces of one run are joined, since how a
// body is cut into pieces follows the feeds.
struct EventLog {
  // Only parser is named in the initializer. callbacks is declared earlier, so its default member
  // initializer has already built it by the time the parser is given the reference. The hooks
  // reach parser through this, but they only run during feeds, after construction.
  explicit EventLog(HttpParser::Mode mode) : parser(callbacks, mode) {}

  // Returns what feed_data returns. ParsingStopsWhereTheMessageEnds reads that as the number of
  // bytes the parser took, which stays below text.size() once a message has ended inside text.
  std::size_t feed(std::string_view text) { return parser.feed_data(as_bytes(text)); }

  // One entry per forwarded callback, in the order the parser made them.
  std::vector<std::string> events;
  // Each hook captures this and appends one string. Header names arrive lowercased, as the
  // expected lists below show.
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
            // A new "body " entry is started only when the previous event is not one already.
            // Pieces of one run therefore merge: "hello" fed byte by byte still logs "body hello".
            // A chunk event in between starts a fresh entry, which is why the chunked request logs
            // "body hello" and "body  world" separately.
            if (events.empty() || !events.back().starts_with("body ")) events.push_back("body ");
            events.back().append(as_text(body));
          },
      .on_message_complete = [this] { events.push_back("complete"); },
      .on_chunk_header = [this] { events.push_back("chunk"); },
      .on_chunk_complete = [this] { events.push_back("chunk complete"); },
      .on_status = [this](const std::string& status) { events.push_back("status " + status); },
      .on_trailer = [this](const std::string& name,
                           const std::string& value) { events.push_back("trailer " + name + "=" + value); },
  }};
  // Must stay declared after callbacks, because the constructor hands the parser that member.
  HttpParser parser;
};

// The X-Spaced value has spaces and tabs at both ends, which are trimmed, and a double space
// inside, which is kept. The chunk sizes are hex: 5 for "hello", and 6 for " world" with its
// leading space. The trailer section repeats Host with another value, which must not reach the
// head.
constexpr std::string_view kChunkedRequest =
    "POST /upload?x=1 HTTP/1.1\r\n"
    "Host: example.org\r\n"
    "X-Spaced: \t first  second \t\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "6\r\n world\r\n"
    "0\r\n"
    "X-Trailer: t\r\n"
    "Host: elsewhere.org\r\n"
    "\r\n";

// Content-Length 5 matches exactly the five bytes of "abcde", so the message completes within this
// one string.
constexpr std::string_view kResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-A: b\r\n\r\nabcde";

TEST(HttpParser, ReportsTheEventsOfAWholeMessage) {
  EventLog request(HttpParser::Mode::request);
  request.feed(kChunkedRequest);
  // The last chunk "0" also gets a "chunk" event, and its trailers are reported before that
  // chunk's "chunk complete".
  EXPECT_EQ(request.events,
            (std::vector<std::string>{"begin", "POST /upload?x=1", "host=example.org",
                                      "x-spaced=first  second", "transfer-encoding=chunked",
                                      "headers complete", "chunk", "body hello", "chunk complete",
                                      "chunk", "body  world", "chunk complete", "chunk",
                                      "trailer x-trailer=t", "trailer host=elsewhere.org",
                                      "chunk complete", "complete"}));
  // Trailers stay apart from the head, which they never change.
  EXPECT_FALSE(request.callbacks.headers().contains("x-trailer"));
  // find yields the list of values for a name; front() is the first one.
  EXPECT_EQ(request.callbacks.trailers().find("x-trailer")->front(), "t");
  // The target is origin-form, so the host comes from the head's Host field and not from the later
  // trailer.
  EXPECT_EQ(request.callbacks.url()->host, "example.org");
  EXPECT_TRUE(request.parser.framing().chunked);

  EventLog response(HttpParser::Mode::response);
  response.feed(kResponse);
  // A response logs its reason phrase in a status event and has no URL event.
  EXPECT_EQ(response.events,
            (std::vector<std::string>{"begin", "status Not Found", "content-length=5", "x-a=b",
                                      "headers complete", "body abcde", "complete"}));
  EXPECT_EQ(response.parser.get_status_code(), 404);
  EXPECT_EQ(response.parser.get_http_version(), (HttpVersion{1, 1}));

  EventLog old(HttpParser::Mode::request);
  // Before any input is taken, the version reads {0, 0}.
  EXPECT_EQ(old.parser.get_http_version(), (HttpVersion{0, 0}));
  old.feed("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.parser.get_http_version(), (HttpVersion{1, 0}));
}

TEST(HttpParser, MessageSplitAnywhereParsesAsIfFedWhole) {
  EventLog whole(HttpParser::Mode::request);
  whole.feed(kChunkedRequest);
  EventLog bytewise(HttpParser::Mode::request);
  // Each character goes in as its own one-byte view; c lives through the call, so the view stays
  // valid.
  for (char c : kChunkedRequest) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.events, whole.events);
  EXPECT_EQ(bytewise.callbacks.headers(), whole.callbacks.headers());

  EventLog whole_response(HttpParser::Mode::response);
  whole_response.feed(kResponse);
  // split runs from 0 to size() inclusive, so an empty first feed and an empty second feed are
  // both tried.
  for (std::size_t split = 0; split <= kResponse.size(); ++split) {
    EventLog split_response(HttpParser::Mode::response);
    split_response.feed(kResponse.substr(0, split));
    split_response.feed(kResponse.substr(split));
    EXPECT_EQ(split_response.events, whole_response.events) << "split at " << split;
  }
}

// The request line is reported only once it ends with CRLF, not when the method word alone has
// arrived.
TEST(HttpParser, RequestBeginsOnceTheMethodIsKnown) {
  EventLog log(HttpParser::Mode::request);
  // The method and target are already present, but the line is still open, so nothing is reported
  // yet.
  log.feed("DELETE /pa");
  EXPECT_FALSE(log.callbacks.ready_event.is_set());
  EXPECT_EQ(log.parser.get_method(), "");
  // The CRLF ends the request line; ready_event and the method follow from that.
  log.feed("th HTTP/1.1\r\n");
  EXPECT_TRUE(log.callbacks.ready_event.is_set());
  EXPECT_EQ(log.parser.get_method(), "DELETE");
}

TEST(HttpParser, ResponseWithoutReasonPhraseHasAnEmptyStatusText) {
  EventLog log(HttpParser::Mode::response);
  // The status line has a code but no reason text after it.
  log.feed("HTTP/1.1 204\r\n\r\n");
  EXPECT_EQ(log.callbacks.status(), "");
  EXPECT_EQ(log.parser.get_status_code(), 204);
  // No Content-Length or chunking is given, yet the message still completes right after its head.
  EXPECT_TRUE(log.callbacks.message_event.is_set());
}

// Maps each HttpParserError kind to the short label the case tables expect; malformed reads as
// "parse".
std::string kind_name(HttpParserError::Kind kind) {
  switch (kind) {
    case HttpParserError::Kind::malformed:
      return "parse";
    case HttpParserError::Kind::head_too_large:
      return "head too large";
    case HttpParserError::Kind::target_too_long:
      return "target too long";
    case HttpParserError::Kind::incomplete:
      return "incomplete";
    case HttpParserError::Kind::unsupported_transfer_coding:
      return "unsupported coding";
  }
  // Only reached for a value outside the listed enumerators, since every listed case returns.
  return "?";
}

// The kind of error a feed fails with.
template <typename... Feeds>
std::string failure_of(HttpParser::Mode mode, const Feeds&... feeds) {
  // The fold expression feeds the arguments in order, and the first throw skips the rest. finish()
  // is never called, so input that merely stops short yields "none" here. Exception types not
  // caught below propagate into the test.
  EventLog log(mode);
  try {
    (log.feed(feeds), ...);
  } catch (const HttpParserError& error) {
    return kind_name(error.kind());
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
  // i runs from 0 through max_header_count, giving one header line more than the limit allows.
  const std::string many_headers = [] {
    std::string head = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= HttpParser::max_header_count; ++i)
      head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  // Both strings put max_head_bytes of text into the head. In a field value the result is "head
  // too large"; in the target it is the separate "target too long".
  const std::string huge_value =
      "GET / HTTP/1.1\r\nX: " + std::string(HttpParser::max_head_bytes, 'v') + "\r\n\r\n";
  const std::string huge_target =
      "GET /" + std::string(HttpParser::max_head_bytes, 't') + " HTTP/1.1\r\n\r\n";
  // Among the cases: a four-digit status, two differing Content-Length values, a 101 answer, and
  // chunk data not followed by CRLF ("abc0") all count as malformed. Non-ASCII bytes in the
  // target, a field value or the reason phrase give a decoding error. Port 99999 and an unclosed
  // bracket fail as values. A request with gzip alone as its transfer coding is malformed, while
  // the response with "gzip, chunked" and the request with " Chunked " both pass.
  const struct {
    HttpParser::Mode mode;
    std::string input;
    std::string failure;
  } cases[] = {
      {request, "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", "parse"},
      {request, "BREW / HTTP/1.1\r\n\r\n", "parse"},
      {request, many_headers, "head too large"},
      {request, huge_value, "head too large"},
      {request, huge_target, "target too long"},
      {response, "HTTP/1.1 200 " + std::string(HttpParser::max_head_bytes + 1, 'r') + "\r\n\r\n",
       "head too large"},
      {response, "HTTP/1.1 2000 OK\r\n\r\n", "parse"},
      {response, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "parse"},
      {response, "HTTP/1.1 200 OK\r\nX: a\x01b\r\n\r\n", "parse"},
      {response, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "parse"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc0\r\n\r\n", "parse"},
      {request, "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "decoding"},
      {request, "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", "decoding"},
      {response, "HTTP/1.1 200 \xc3\xa9\r\n\r\n", "decoding"},
      {request, "GET http://h:99999/ HTTP/1.1\r\n\r\n", "value"},
      {request, "GET http://[::1/ HTTP/1.1\r\n\r\n", "value"},
      // An answer's Host field is just a field.
      {response, "HTTP/1.1 200 OK\r\nHost: h\r\n\r\n", "none"},
      // Two Hosts leave each reader to choose one.
      {request, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "parse"},
      {request, "GET http://a/ HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "parse"},
      // Transfer codings: only chunked is applied to a request body, and it must come last.
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "unsupported coding"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "unsupported coding"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "parse"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "parse"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", "none"},
      {response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "none"},
  };
  for (const auto& [mode, input, failure] : cases) {
    // Only the first 80 bytes of each input are printed, since some inputs are as long as the head
    // limit.
    EXPECT_EQ(failure_of(mode, input), failure) << input.substr(0, 80);
  }
}

// Field lines that RFC 9112 refuses, which a lenient parser would take one way and another
// reader another: refused in requests and answers alike, however the message is cut.
TEST(HttpParser, FieldLinesOtherReadersWouldTakeDifferentlyAreRefused) {
  // Each entry is inserted as extra field lines between a valid start and a closing
  // Content-Length: 0.
  const std::vector<std::string> bad_lines = {
      "x-a : 1",                 // blank before the colon
      "bad name: 1",             // blank inside the name
      ": 1",                     // no name
      "x\"a: 1",                 // a separator in the name
      "x-a: 1\r\n continued",    // folded onto the next line (obs-fold)
      "x-a:\r\n\tfolded",         // folded, first line empty
      "x-a: 1\r\n \r\nx-b: 2",    // folded, the fold blank
      "x-a: 1\rx-b: 2",           // a CR alone
      "x-a: 1\nx-b: 2",           // an LF alone
      "x-a: a\x7f b",             // a control character in the value
  };
  for (const auto& line : bad_lines) {
    // The request start already carries Host, so the line under test is the only thing that
    // differs from an accepted message.
    for (const std::string start : {"GET / HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK\r\n"}) {
      const auto mode = start.starts_with("GET") ? HttpParser::Mode::request : HttpParser::Mode::response;
      // The appended CRLF ends the bad line. The Content-Length: 0 line lets a message that
      // slipped through complete with no body.
      const std::string message = start + line + "\r\nContent-Length: 0\r\n\r\n";
      SCOPED_TRACE(message);
      EXPECT_EQ(failure_of(mode, message), "parse");
      // Cut at every byte, the verdict is the same: no piece of the line slips through.
      for (std::size_t split = start.size(); split < start.size() + line.size(); ++split) {
        // The message is fed in two parts. failure_of keeps feeding after the first part, so the
        // error may surface in either feed.
        EXPECT_EQ(failure_of(mode, message.substr(0, split), message.substr(split)), "parse") << split;
      }
    }
  }
  // The same names and values, well formed, pass; blanks around a value are not part of it.
  EventLog good(HttpParser::Mode::request);
  // The trailing blank after "5" is trimmed, so exactly the five bytes "hello" complete the
  // message.
  good.feed("GET / HTTP/1.1\r\nx-a: 1\r\nx-b:\t two words \t\r\nContent-Length: 5 \r\n\r\nhello");
  EXPECT_EQ(good.callbacks.headers().find("x-b")->front(), "two words");
  EXPECT_EQ(good.callbacks.headers().find("content-length")->front(), "5");
  EXPECT_EQ(good.events.back(), "complete");
}

// The target of an absolute-form request names its host; the Host field only where it does not.
TEST(HttpParser, AbsoluteTargetWinsOverTheHostField) {
  const struct {
    std::string head;
    std::string host;
  } cases[] = {
      {"GET http://target.example/x HTTP/1.1\r\nHost: field.example\r\n\r\n", "target.example"},
      {"GET /x HTTP/1.1\r\nHost: field.example:81\r\n\r\n", "field.example:81"},
      {"GET /x HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EventLog log(HttpParser::Mode::request);
    log.feed(c.head);
    // With no absolute target and no Host field, host is empty, and value_or turns that into "".
    EXPECT_EQ(log.callbacks.url()->host.value_or(""), c.host);
    // url_event is set even when the URL has no host.
    EXPECT_TRUE(log.callbacks.url_event.is_set());
  }
}

// How the body is delimited comes from the head as the parser read it (blanks around a length
// are no part of it), never from a second reading of its fields.
TEST(HttpParser, BodyLengthIsWhatTheHeadFixed) {
  const struct {
    HttpParser::Mode mode;
    std::string head;
    // nullopt when the head names no length; in this table, that is when it names no length at all
    // or is chunked.
    std::optional<std::size_t> content_length;
    bool chunked;
  } cases[] = {
      {HttpParser::Mode::request, "GET / HTTP/1.1\r\n\r\n", std::nullopt, false},
      {HttpParser::Mode::request, "POST / HTTP/1.1\r\nContent-Length: 5 \r\n\r\n", 5, false},
      {HttpParser::Mode::request, "POST / HTTP/1.1\r\nContent-Length:\t0\r\n\r\n", 0, false},
      {HttpParser::Mode::request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked \r\n\r\n", std::nullopt, true},
      {HttpParser::Mode::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", std::nullopt, true},
      {HttpParser::Mode::response, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EventLog log(c.mode);
    log.feed(c.head);
    // framing() reflects the head as parsed: the trimmed "5 " gives 5, and a response's "gzip,
    // chunked" counts as chunked.
    EXPECT_EQ(log.parser.framing().content_length, c.content_length);
    EXPECT_EQ(log.parser.framing().chunked, c.chunked);
  }
}

TEST(HttpParser, HookErrorsPassThroughAndStopTheParser) {
  // Only on_header is given, and it throws on the first field.
  Callbacks callbacks({.on_header = [](const std::string&, const std::string&) {
    throw std::domain_error("hook failed");
  }});
  HttpParser parser(callbacks, HttpParser::Mode::request);
  // The hook's own exception reaches the caller of feed_data unchanged.
  EXPECT_THROW(parser.feed_data(as_bytes("GET / HTTP/1.1\r\nX: 1\r\n\r\n")), std::domain_error);
  // After a hook has failed, the same parser refuses even a valid message with HttpParserError.
  EXPECT_THROW(parser.feed_data(as_bytes("GET / HTTP/1.1\r\n\r\n")), HttpParserError);
}

TEST(HttpParser, ParsingStopsWhereTheMessageEnds) {
  constexpr std::string_view kNext = "GET /second HTTP/1.1\r\nX-Second: 2\r\n\r\n";
  // After the Upgrade head, the following bytes belong to another protocol and must not be parsed
  // as HTTP.
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const struct {
    HttpParser::Mode mode;
    std::string message;
    std::string after;
  } cases[] = {
      {HttpParser::Mode::request, "GET /first HTTP/1.1\r\nX-First: 1\r\n\r\n", std::string(kNext)},
      {HttpParser::Mode::request, "POST /first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       std::string(kNext)},
      {HttpParser::Mode::request, std::string(kChunkedRequest), std::string(kNext)},
      {HttpParser::Mode::request, upgrade, "\x81\x05hello"},  // another protocol's bytes
      {HttpParser::Mode::response, std::string(kResponse), "HTTP/1.1 200 OK\r\n\r\n"},
      // The answer to HEAD ends with its head, whatever length it names.
      {HttpParser::Mode::response_to_head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& [mode, message, after] : cases) {
    SCOPED_TRACE(message);
    EventLog whole(mode);
    // The parser stops at the end of the first message and leaves after untaken, whether that is a
    // second request, frame bytes or another response.
    EXPECT_EQ(whole.feed(message + after), message.size());
    // Once a message is complete, further feeds take nothing; no second message is begun.
    EXPECT_EQ(whole.feed(after), 0u);
    EXPECT_EQ(whole.events.back(), "complete");

    EventLog only(mode);
    only.feed(message);
    // The bytes after the message add no events.
    EXPECT_EQ(whole.events, only.events);

    // Fed byte by byte, the byte that completes the message is the last one taken.
    EventLog bytewise(mode);
    std::size_t taken = 0;
    // Each one-byte feed returns 1 or 0, so the sum counts the bytes taken.
    for (char c : message + after) taken += bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(taken, message.size());
    EXPECT_EQ(bytewise.events, only.events);
  }
}

TEST(HttpParser, InterimResponsesAreSkipped) {
  constexpr std::string_view kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  // The second entry holds two interim responses in one string. The 199 names Content-Length 5,
  // but its next bytes are still read as the final response.
  const std::vector<std::string> interims = {
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
      "HTTP/1.1 199 Other\r\nContent-Length: 5\r\n\r\n",  // a 1xx never has a body
  };
  EventLog plain(HttpParser::Mode::response);
  plain.feed(kFinal);
  for (const auto& interim : interims) {
    SCOPED_TRACE(interim);
    EventLog log(HttpParser::Mode::response);
    log.feed(interim);
    // An interim response produces no events at all, not even "begin".
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(log.callbacks.ready_event.is_set());
    log.feed(kFinal);
    // Once the interims are skipped, the final response logs exactly what it logs alone.
    EXPECT_EQ(log.events, plain.events);
    EXPECT_EQ(log.parser.get_status_code(), 200);
    EXPECT_EQ(log.callbacks.headers(), plain.callbacks.headers());
  }
}

TEST(HttpParser, EndOfInputInsideAMessageIsAnError) {
  constexpr auto request = HttpParser::Mode::request;
  constexpr auto response = HttpParser::Mode::response;
  // "3\r\nabc\r\n" lacks the last chunk, and a lone 100 Continue lacks a final response. Empty
  // input is "none" for a request but "incomplete" for a response. A response without length or
  // chunking runs to the end, so finish() completes it.
  const struct {
    HttpParser::Mode mode;
    std::string input;
    std::string failure;
  } cases[] = {
      {request, "POST /echo HTTP/1.1\r\nContent-Length: 50\r\n\r\nhello", "incomplete"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "incomplete"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", "incomplete"},
      {request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "incomplete"},
      {request, "GET /abc HT", "incomplete"},
      {request, "GET / HTTP/1.1\r\nHost: exa", "incomplete"},
      {response, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789", "incomplete"},
      {response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "incomplete"},
      {response, "HTTP/1.1 200 OK\r\ncontent-le", "incomplete"},
      {response, "HTTP/1.1 100 Continue\r\n\r\n", "incomplete"},  // no final response
      {response, "", "incomplete"},
      // Whole messages, a response body that runs to the end of the input, no request at all.
      {request, "", "none"},
      {request, "GET / HTTP/1.1\r\n\r\n", "none"},
      {request, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "none"},
      {response, "HTTP/1.1 200 OK\r\n\r\nuntil the end", "none"},
  };
  for (const auto& [mode, input, failure] : cases) {
    SCOPED_TRACE(input);
    EventLog log(mode);
    log.feed(input);
    std::string outcome = "none";
    try {
      // Tells the parser the input has ended, which is when a message still open becomes an error.
      log.parser.finish();
    } catch (const HttpParserError& error) {
      outcome = kind_name(error.kind());
    }
    EXPECT_EQ(outcome, failure);
    // Empty request input never begins a message, so events may be empty and back() must not be
    // read.
    if (failure == "none" && !input.empty()) {
      EXPECT_EQ(log.events.back(), "complete");
    }
  }
}

}  // namespace
}  // namespace meshlark
