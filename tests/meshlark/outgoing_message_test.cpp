/*
 * Tests how outgoing HTTP messages write themselves to a writer. Each test builds a Response, a
 * Request or a bare HttpSendTo, sends it into a test::RecordingWriter and compares the recorded
 * write calls, so both the bytes and the way writes are grouped and flushed are checked. The cases
 * cover the choice of body framing (content-length, chunked, or none for 1xx, 204 and 304), header
 * order and in-place replacement, failures partway through a head, and refusal of CR, LF and NUL
 * before any byte is written. They also cover reason phrases in the status line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meshlark/errors.h"
#include "meshlark/http/request.h"
#include "meshlark/http/response.h"
#include "support/memory_io.h"

namespace meshlark {
namespace {

using Calls = std::vector<std::string>;
// A recorded F marks a point where the writer was flushed; the expected lists place it between the
// writes it separates.
const std::string F(test::RecordingWriter::flush_marker);
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// With a length the source is sized, and the framing cases send it under content-length; without
// one it is unsized and goes chunked.
std::shared_ptr<Reader> source(std::string_view data, std::optional<std::size_t> length = {}) {
  return std::make_shared<test::BytesSource>(data, length);
}

// A fresh sink per call, so the returned list holds exactly one message's writes and flushes.
Calls calls_of(HttpSendTo& message) {
  test::RecordingWriter sink;
  message.sendto(sink);
  return sink.calls;
}

// A source fed by a peer whose bytes have not come yet: a read would wait.
class AwaitedSource final : public test::BytesSource {
 public:
  using BytesSource::BytesSource;
  // Reporting nothing at hand makes the sender treat each read as one that would wait, so it
  // flushes first; that is why the matching case expects F before every chunk.
  bool at_hand() override { return false; }
};

// The caller gives the hex size line, for example chunk(4096, 'z', "1000") because 4096 is 0x1000,
// and chunk(1808, 'z', "710") because 1808 is 0x710.
std::string chunk(std::size_t size, char fill, std::string_view size_line) {
  return std::string(size_line) + "\r\n" + std::string(size, fill) + "\r\n";
}

// The head travels with the first body bytes when they are at hand. What is written is flushed
// before a read that would wait, and after a piece shorter than the read size (its source had no
// more at hand).
TEST(HttpSendTo, FramesTheBodyByItsKindAndHeaders) {
  // The 10000 bytes are read in 4096-byte pieces: 4096 + 4096 + 1808. Only the last, shorter piece
  // is followed by a flush in the unsized case.
  const std::string ten_thousand(10'000, 'z');
  const struct {
    const char* name;
    std::function<Response()> make;
    Calls calls;
  } cases[] = {
      {"byte body",
       [] { return Response(200, {}, {}, to_bytes("test")); },
       {kOk, "content-length: 4\r\n", "\r\n", "test", F, "", F}},
      {"unsized source",
       [] { return Response(200, {}, {}, source("test")); },
       {kOk, "transfer-encoding: chunked\r\n", "\r\n", "4\r\ntest\r\n", F, "0\r\n\r\n", "", F}},
      {"large unsized source",
       [&] { return Response(200, {}, {}, source(ten_thousand)); },
       {kOk, "transfer-encoding: chunked\r\n", "\r\n", chunk(4096, 'z', "1000"), chunk(4096, 'z', "1000"),
        chunk(1808, 'z', "710"), F, "0\r\n\r\n", "", F}},
      {"source with nothing at hand: the head goes first",
       [&] { return Response(200, {}, {}, std::make_shared<AwaitedSource>(ten_thousand)); },
       {kOk, "transfer-encoding: chunked\r\n", "\r\n", F, chunk(4096, 'z', "1000"), F, chunk(4096, 'z', "1000"),
        F, chunk(1808, 'z', "710"), F, "0\r\n\r\n", "", F}},
      {"sized source",
       [] { return Response(200, {}, {}, source("Hello, world!", 13)); },
       {kOk, "content-length: 13\r\n", "\r\n", "Hello, world!", F, "", F}},
      {"chunked asked with another case",
       [] {
         // The coding name matches whatever its case, so the byte body is chunked as asked and the
         // header keeps the caller's spelling.
         return Response(200, {}, {{"transfer-encoding", "Chunked"}}, to_bytes("test"));
       },
       {kOk, "transfer-encoding: Chunked\r\n", "\r\n", "4\r\ntest\r\n", F, "0\r\n\r\n", "", F}},
      // Codings before chunked are the body's as given; the framing is chunked all the same.
      {"chunked last of several codings",
       [] {
         return Response(200, {}, {{"transfer-encoding", "gzip, chunked"}}, to_bytes("test"));
       },
       {kOk, "transfer-encoding: gzip, chunked\r\n", "\r\n", "4\r\ntest\r\n", F, "0\r\n\r\n", "", F}},
      {"other spelling takes no part",
       [] {
         // Header names are exact, so "Content-Length" is not taken as framing: it goes out
         // unchanged, and the source is still chunked with its own transfer-encoding line.
         return Response(200, {}, {{"Content-Length", "4"}}, source("test"));
       },
       {kOk, "Content-Length: 4\r\n", "transfer-encoding: chunked\r\n", "\r\n", "4\r\ntest\r\n", F,
        "0\r\n\r\n", "", F}},
      {"no body",
       [] { return Response(200); },
       {kOk, "transfer-encoding: chunked\r\n", "\r\n", "0\r\n\r\n", "", F}},
      {"empty reader pointer",
       [] { return Response(200, {}, {}, std::shared_ptr<Reader>()); },
       {kOk, "transfer-encoding: chunked\r\n", "\r\n", "0\r\n\r\n", "", F}},
      {"no body, zero length",
       [] {
         // An explicit zero length is kept as the framing, so no empty last chunk follows the
         // head.
         return Response(200, {}, {{"content-length", "0"}});
       },
       {kOk, "content-length: 0\r\n", "\r\n", "", F}},
      {"empty byte body",
       [] { return Response(200, {}, {}, Bytes{}); },
       {kOk, "content-length: 0\r\n", "\r\n", "", F}},
      {"byte body replaced by a source",
       [] {
         Response response(200, {}, {}, to_bytes("test"));
         // The content-length the byte body set stays in the headers, so the unsized source that
         // replaces it is framed by that length and written raw.
         response.body(source("test"));
         return response;
       },
       {kOk, "content-length: 4\r\n", "\r\n", "test", F, "", F}},
      {"repeated header",
       [] {
         Response response(200, {}, {{"content-length", "0"}});
         // Both add_header and header append here, so each value goes out on its own line in the
         // order added.
         response.add_header("X-A", "1");
         response.header("X-A", "2");
         return response;
       },
       {kOk, "content-length: 0\r\n", "X-A: 1\r\n", "X-A: 2\r\n", "\r\n", "", F}},
      // Responses that never have a body get no framing, so nothing follows their head.
      {"not modified",
       [] { return Response(304, {}, {{"last-modified", "x"}}); },
       {"HTTP/1.1 304 Not Modified\r\n", "last-modified: x\r\n", "\r\n", "", F}},
      {"no content, body ignored",
       [] { return Response(204, {}, {}, source("test")); },
       {"HTTP/1.1 204 No Content\r\n", "\r\n", "", F}},
      {"interim", [] { return Response(100); }, {"HTTP/1.1 100 Continue\r\n", "\r\n", "", F}},
  };
  for (const auto& [name, make, calls] : cases) {
    Response message = make();
    EXPECT_EQ(calls_of(message), calls) << name;
  }
}

// send_head adds no framing field: a stored content-length goes out as it is, and an unsized
// source gets no transfer-encoding line.
TEST(HttpSendTo, SendHeadWritesTheHeadAsItStands) {
  // The answer to a HEAD request: the length the body would have, and no body.
  Response head(200, {}, {{"content-length", "1234"}});
  test::RecordingWriter sink;
  head.send_head(sink);
  EXPECT_EQ(sink.calls, (Calls{kOk, "content-length: 1234\r\n", "\r\n", "", F}));

  Response unsized(200, {}, {}, source("test"));
  test::RecordingWriter unsized_sink;
  unsized.send_head(unsized_sink);
  EXPECT_EQ(unsized_sink.calls, (Calls{kOk, "\r\n", "", F}));
}

TEST(HttpSendTo, HeaderOperations) {
  // The byte body is 2 bytes, so the caller's "9" is overwritten with "2" where it stands, and the
  // field order is unchanged.
  Response message(200, {}, {{"X-One", "1"}, {"content-length", "9"}, {"Host", "h"}},
                   to_bytes("ab"));
  // The byte body set the caller's content-length in place.
  std::vector<std::string> order;
  for (const auto& entry : message.headers) order.push_back(entry.name);
  EXPECT_EQ(order, (std::vector<std::string>{"X-One", "content-length", "Host"}));
  EXPECT_EQ(message.get_header("content-length"), "2");
  EXPECT_EQ(message.get_header("host"), std::nullopt);  // names are exact
  EXPECT_TRUE(message.get_headers("missing").empty());
  message.add_header("X-One", "2");
  EXPECT_EQ(message.get_headers("X-One"), (std::vector<std::string>{"1", "2"}));
  // get_header throws InvalidValueError when a name has more than one value; get_headers is the
  // way to read them all.
  try {
    (void)message.get_header("X-One");
    ADD_FAILURE() << "two values gave one";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Header X-One has more than one value");
  }
  // set_header leaves a single value in place of both earlier ones.
  message.set_header("X-One", "3");
  EXPECT_EQ(message.get_header("X-One"), "3");
}

TEST(HttpSendTo, FailuresKeepWhatWasWritten) {
  {
    // The UTF-8 bytes in B's value fail text encoding while the head is written; the status line
    // and A have already reached the sink and stay there.
    Response message(200, {}, {{"A", "1"}, {"B", "caf\xc3\xa9"}, {"C", "3"}}, Bytes{});
    test::RecordingWriter sink;
    EXPECT_THROW(message.sendto(sink), TextEncodingError);
    EXPECT_EQ(sink.calls, (Calls{kOk, "A: 1\r\n"}));
  }
  {
    Response message(200);
    // An empty transfer-encoding value fails after only the status line is written.
    message.headers.set("transfer-encoding", {});
    test::RecordingWriter sink;
    EXPECT_THROW(message.sendto(sink), OutOfRangeError);
    EXPECT_EQ(sink.calls, (Calls{kOk}));
  }
  {
    // The bare base class has no status line, so statusline throws and sendto fails before any
    // write.
    HttpSendTo bare(to_bytes("x"));
    test::RecordingWriter sink;
    EXPECT_THROW((void)bare.statusline(), NotImplementedError);
    EXPECT_THROW(bare.sendto(sink), NotImplementedError);
    EXPECT_TRUE(sink.calls.empty());
  }
}

TEST(HttpSendTo, RefusesLineBreaksAndNulBeforeWritingAnything) {
  // Each lambda puts a CR, LF or NUL into a header name or value, the method, the path or the
  // query. sendto must throw before anything reaches the sink.
  const std::function<void(Request&)> injections[] = {
      [](Request& r) { r.add_header("X-Evil", "a\r\nInjected: 1"); },
      [](Request& r) { r.add_header("X-Evil\n", "a"); },
      [](Request& r) { r.add_header("X-Nul", std::string("a\0b", 3)); },
      [](Request& r) { r.method = "GET / HTTP/1.1\r\n\r\nGET"; },
      [](Request& r) { r.url.path = "/a\nb"; },
      [](Request& r) { r.url.query = "q\r"; },
  };
  for (const auto& inject : injections) {
    Request request("GET", URL{.path = "/"});
    inject(request);
    test::RecordingWriter sink;
    EXPECT_THROW(request.sendto(sink), InvalidValueError);
    EXPECT_TRUE(sink.calls.empty());
  }
  // A reason phrase carrying CRLF is refused by statusline itself.
  Response response(200, "OK\r\nX: y");
  EXPECT_THROW((void)response.statusline(), InvalidValueError);
}

TEST(HttpSendTo, WriterWithoutFlushGetsTheSameBytes) {
  Response message(200, {}, {}, source("test"));
  // A writer without flush gets the same writes in the same order, only without the markers.
  test::PlainWriter sink;
  message.sendto(sink);
  EXPECT_EQ(sink.writes, (std::vector<std::string>{kOk, "transfer-encoding: chunked\r\n", "\r\n",
                                                   "4\r\ntest\r\n", "0\r\n\r\n", ""}));
}

TEST(Request, WritesTheRequestLineAndHost) {
  // The fragment is left out of the request line, and the host goes into a host field.
  const URL full{.host = "example.org", .path = "/", .query = "test=1", .fragment = "test"};
  const struct {
    const char* name;
    std::function<Request()> make;
    std::string text;
  } cases[] = {
      {"byte body", [&] { return Request("GET", full, {}, to_bytes("test")); },
       "GET /?test=1 HTTP/1.1\r\ncontent-length: 4\r\nhost: example.org\r\n\r\ntest"},
      {"unsized source", [&] { return Request("GET", full, {}, source("test")); },
       "GET /?test=1 HTTP/1.1\r\nhost: example.org\r\ntransfer-encoding: chunked\r\n\r\n"
       "4\r\ntest\r\n0\r\n\r\n"},
      {"no body: the head alone", [&] { return Request("GET", full); },
       "GET /?test=1 HTTP/1.1\r\nhost: example.org\r\n\r\n"},
      {"lower-case method, port, no query",
       [] {
         // The method is upper-cased, and the port does not appear in the host field: "host: h".
         return Request("post", URL{.host = "h", .port = 8080, .path = "/x"},
                        {{"content-length", "0"}});
       },
       "POST /x HTTP/1.1\r\ncontent-length: 0\r\nhost: h\r\n\r\n"},
      {"caller's host replaced in place",
       [] {
         // A host field with the exact name "host" is replaced where it stands.
         return Request("GET", URL{.host = "new", .path = "/"},
                        {{"host", "old"}, {"content-length", "0"}});
       },
       "GET / HTTP/1.1\r\nhost: new\r\ncontent-length: 0\r\n\r\n"},
      {"caller's host in another spelling replaced",
       [] {
         // "Host" is another spelling: it is dropped and a lowercase host field is appended after
         // the other fields.
         return Request("GET", URL{.host = "new", .path = "/"}, {{"Host", "old"}, {"content-length", "0"}});
       },
       "GET / HTTP/1.1\r\ncontent-length: 0\r\nhost: new\r\n\r\n"},
      {"no host, no path",
       [] {
         // Without a URL host the caller's Host is kept, and the empty path leaves an empty target
         // between the two spaces.
         return Request("GET", URL{}, {{"Host", "kept"}, {"content-length", "0"}});
       },
       "GET  HTTP/1.1\r\nHost: kept\r\ncontent-length: 0\r\n\r\n"},
  };
  for (const auto& [name, make, text] : cases) {
    Request request = make();
    test::RecordingWriter sink;
    request.sendto(sink);
    EXPECT_EQ(sink.text(), text) << name;
  }
}

TEST(Response, StatusLineAndReasonPhrase) {
  const struct {
    Response response;
    std::string line;
  } cases[] = {
      {Response(200), "HTTP/1.1 200 OK\r\n"},
      {Response(404), "HTTP/1.1 404 Not Found\r\n"},
      {Response(418), "HTTP/1.1 418 Unknown\r\n"},
      {Response(503, ""), "HTTP/1.1 503 Service Unavailable\r\n"},
      {Response(299, "Fine"), "HTTP/1.1 299 Fine\r\n"},
  };
  for (const auto& [response, line] : cases) EXPECT_EQ(response.statusline(), to_bytes(line));

  // A status changed after construction brings its own phrase, unless a reason was given.
  const struct {
    std::optional<std::string> constructed_reason;
    std::optional<std::string> assigned_reason;
    std::string line;
  } changes[] = {
      {std::nullopt, std::nullopt, "HTTP/1.1 404 Not Found\r\n"},
      {"Fine", std::nullopt, "HTTP/1.1 404 Fine\r\n"},
      {std::nullopt, "Gone Fishing", "HTTP/1.1 404 Gone Fishing\r\n"},
  };
  for (const auto& [constructed_reason, assigned_reason, line] : changes) {
    // The phrase follows the status at the time statusline is called, unless a reason was given at
    // construction or assigned later.
    Response changed(200, constructed_reason);
    if (assigned_reason) changed.reason = *assigned_reason;
    changed.status = 404;
    EXPECT_EQ(changed.statusline(), to_bytes(line));
  }
  EXPECT_EQ(Response::reason_text(101), "Switching Protocols");
  EXPECT_EQ(Response::reason_text(414), "URI Too Long");
  EXPECT_EQ(Response::reason_text(0), "Unknown");
}

}  // namespace
}  // namespace meshlark
