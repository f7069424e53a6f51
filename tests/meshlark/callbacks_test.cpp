/*
 * These tests exercise Callbacks as the hooks an HttpParser calls while it parses, each stage
 * setting an event that a wait_* call can block on: ready, status, URL, headers, chunk and
 * message. Body data is held at a gate until a consumer calls wait() or body_event is set, so a
 * feed_data carrying body bytes can block its thread. The tests therefore feed or wait through
 * std::async and check progress with finished. drain releases every waiter and the gate but
 * forwards no more body data to on_body.
 */
#include "meshlark/http/callbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "meshlark/errors.h"
#include "meshlark/http/parser.h"
#include "support/async_wait.h"

namespace meshlark {
namespace {

using namespace std::chrono_literals;
using test::finished;
using test::kHang;
using test::OnExit;

// Body pieces the body hook received, readable from the test thread.
struct BodyLog {
  // on_body runs on the feeding thread while the test reads, so both sides take the mutex.
  std::mutex mutex;
  std::string received;
  void add(ReadableBuffer body) {
    std::lock_guard lock(mutex);
    received.append(as_text(body));
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return received;
  }
};

TEST(Callbacks, RequestFedInPiecesBecomesAvailableStageByStage) {
  BodyLog body;
  Callbacks callbacks({.on_body = [&](ReadableBuffer data) { body.add(data); }});
  HttpParser parser(callbacks, HttpParser::Mode::request);
  const auto feed = [&](std::string_view text) { parser.feed_data(as_bytes(text)); };

  // wait_url blocks until the URL is final, so it runs on its own thread.
  auto url_waiter = std::async(std::launch::async, [&] { return callbacks.wait_url(); });
  OnExit release([&] { callbacks.drain(); });
  feed("GET /?test=1#test HTTP/1.1\r\n");
  EXPECT_TRUE(callbacks.ready_event.is_set());
  EXPECT_FALSE(finished(url_waiter));  // final only once the Host header arrived
  feed("Host: example.org\r\n");
  // A header line ends only where the next line starts (it could be folded onto the next).
  feed("Content-Length: 4\r\n");
  // The Content-Length line ends the Host line, so the URL can now be completed with the host.
  ASSERT_TRUE(finished(url_waiter, kHang));
  EXPECT_TRUE(url_waiter.get());
  // The URL joins the Host value with the request target, keeping query and fragment.
  EXPECT_EQ(callbacks.url()->to_string(), "example.org/?test=1#test");
  // Header values are final only at the blank line that ends the headers.
  EXPECT_FALSE(callbacks.header_event.is_set());
  feed("\r\n");
  ASSERT_TRUE(callbacks.wait_headers(10.0));
  HeaderMap expected;
  expected.add("host", "example.org");
  expected.add("content-length", "4");
  EXPECT_EQ(callbacks.headers(), expected);

  // The body waits at the gate until a consumer asks for it.
  auto body_feed = std::async(std::launch::async, [&] { feed("test"); });
  OnExit release_feed([&] { callbacks.drain(); });
  EXPECT_FALSE(finished(body_feed));
  EXPECT_EQ(body.text(), "");
  EXPECT_TRUE(callbacks.wait(10.0));
  ASSERT_TRUE(finished(body_feed, kHang));
  body_feed.get();
  EXPECT_EQ(body.text(), "test");
  // size() counts the body bytes: "test" is 4.
  EXPECT_EQ(callbacks.size(), 4u);
  EXPECT_TRUE(callbacks.message_event.is_set());
}

TEST(Callbacks, ResponseRecordsStatusTextHeadersAndSize) {
  Callbacks callbacks;
  HttpParser parser(callbacks, HttpParser::Mode::response);
  parser.feed_data(as_bytes("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(callbacks.wait_status(10.0));
  EXPECT_EQ(callbacks.status(), "OK");
  EXPECT_EQ(parser.get_status_code(), 200);
  // Header names are stored in lowercase, and a repeated name keeps every value in arrival order:
  // X-Case and x-case give {"A", "b"}.
  parser.feed_data(as_bytes("Content-Length: 13\r\nX-Case: A\r\nx-case: b\r\n\r\n"));
  HeaderMap expected;
  expected.set("content-length", {"13"});
  expected.set("x-case", {"A", "b"});
  EXPECT_EQ(callbacks.headers(), expected);
  // Setting body_event opens the gate, so this single-threaded feed does not block.
  callbacks.body_event.set();
  parser.feed_data(as_bytes("Hello, world!"));
  EXPECT_EQ(callbacks.size(), 13u);
  EXPECT_TRUE(callbacks.message_event.is_set());
  // A response has no request target, so url() stays empty.
  EXPECT_EQ(callbacks.url(), std::nullopt);
}

TEST(Callbacks, WaitsTimeOutWhenNoMessageBegins) {
  Callbacks callbacks;
  // Each wait gets 0.5 seconds and returns false. The bounds show that each one waited only that
  // long.
  for (auto wait : {&Callbacks::wait_url, &Callbacks::wait}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((callbacks.*wait)(0.5));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 5s);  // only the first stage waited
  }
  // A timed-out wait() leaves body_event unset.
  EXPECT_FALSE(callbacks.body_event.is_set());
}

TEST(Callbacks, DrainReleasesWaitersAndTheGateButForwardsNothingMore) {
  BodyLog body;
  Callbacks callbacks({.on_body = [&](ReadableBuffer data) { body.add(data); }});
  HttpParser parser(callbacks, HttpParser::Mode::request);
  // The headers are not finished yet, since the blank line is missing, so the header waiter stays
  // blocked.
  parser.feed_data(as_bytes("POST / HTTP/1.1\r\nContent-Length: 6\r\n"));
  auto header_waiter = std::async(std::launch::async, [&] { return callbacks.wait_headers(); });
  EXPECT_FALSE(finished(header_waiter));
  // "\r\n" ends the headers and "abc" is body, so this feed blocks at the gate.
  auto body_feed = std::async(std::launch::async, [&] { parser.feed_data(as_bytes("\r\nabc")); });
  OnExit release([&] { callbacks.drain(); });
  EXPECT_FALSE(finished(body_feed));

  callbacks.drain();
  ASSERT_TRUE(finished(header_waiter, kHang));
  EXPECT_TRUE(header_waiter.get());
  ASSERT_TRUE(finished(body_feed, kHang));
  body_feed.get();
  // The 3 body bytes were counted, but none reached on_body after drain.
  EXPECT_EQ(callbacks.size(), 3u);
  EXPECT_EQ(body.text(), "");
  // After drain every wait returns true at once, even with a zero timeout.
  for (auto wait : {&Callbacks::wait_ready, &Callbacks::wait_status, &Callbacks::wait_chunk,
                    &Callbacks::wait_url, &Callbacks::wait}) {
    EXPECT_TRUE((callbacks.*wait)(0.0));
  }
}

TEST(Callbacks, ChunkFlagFollowsTheChunks) {
  std::vector<bool> chunk_flag_at_header;
  // The hooks need the object they are passed to, so self is set right after construction and
  // before any feed.
  Callbacks* self = nullptr;
  Callbacks callbacks({
      .on_message_begin = [&] { self->body_event.set(); },
      .on_chunk_header = [&] { chunk_flag_at_header.push_back(self->chunk_event.is_set()); },
  });
  self = &callbacks;
  HttpParser parser(callbacks, HttpParser::Mode::response);
  // The 3-byte chunk has only "ab" so far, so the chunk flag stays unset.
  parser.feed_data(as_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"));
  EXPECT_FALSE(callbacks.chunk_event.is_set());
  EXPECT_FALSE(callbacks.wait_chunk(0.05));
  // "c\r\n" completes the chunk "abc".
  parser.feed_data(as_bytes("c\r\n"));
  EXPECT_TRUE(callbacks.wait_chunk(0.0));
  // The next chunk header "1" clears the flag again.
  parser.feed_data(as_bytes("1\r\n"));
  EXPECT_FALSE(callbacks.chunk_event.is_set());
  parser.feed_data(as_bytes("d\r\n0\r\n\r\n"));
  EXPECT_TRUE(callbacks.message_event.is_set());
  // The body size is the chunks' sum: 3 + 1 = 4.
  EXPECT_EQ(callbacks.size(), 4u);
  // Each chunk header sees the flag as the previous chunk left it (set once one completed).
  EXPECT_EQ(chunk_flag_at_header, (std::vector<bool>{false, true, true}));
}

TEST(Callbacks, RejectsWhatCannotBeRecorded) {
  Callbacks callbacks;
  // A value with non-ASCII bytes, a status text byte 0xff, or a non-ASCII target throws
  // TextDecodingError. A target without a leading slash throws InvalidValueError, and no URL is
  // recorded.
  EXPECT_NO_THROW(callbacks.on_header("Host", "h"));  // no target: an answer's field, naming nothing
  EXPECT_THROW(callbacks.on_header("X", "caf\xc3\xa9"), TextDecodingError);
  EXPECT_THROW(callbacks.on_status("\xff"), TextDecodingError);
  EXPECT_THROW(callbacks.on_url("/caf\xc3\xa9"), TextDecodingError);
  EXPECT_THROW(callbacks.on_url("no-slash"), InvalidValueError);
  EXPECT_EQ(callbacks.url(), std::nullopt);
}

}  // namespace
}  // namespace meshlark
