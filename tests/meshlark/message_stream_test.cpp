/*
 * Tests the streaming HTTP message readers: RequestIO and ResponseIO take raw bytes through write
 * or feed, usually on another thread, parse the head, and expose method, URL, status, reason,
 * headers and length. Body bytes pass to readers through a bounded pipe. After the head, a
 * blocking writer is held at a gate until a read asks for body bytes, and close() releases writers
 * and readers held at the gate or by a full pipe. A failed or cut-short message is reported to
 * readers and accessors as HttpParserError once the input ends. Non-blocking feeding takes only
 * what fits and calls a room function when space frees up, and a stream can also serve as the body
 * of an outgoing Response.
 */
#include "meshlark/http/message_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "meshlark/errors.h"
#include "meshlark/http/response.h"
#include "support/async_wait.h"
#include "support/memory_io.h"

namespace meshlark {
namespace {

using test::finished;
using test::kHang;
using test::OnExit;

// Feeds the bytes from another thread, as a link's reader thread would: the body only moves
// while the test thread reads.
std::future<void> feed_async(CallbacksIO& stream, std::string text) {
  // The text is moved into the task so it outlives the caller's argument. The stream is captured
  // by reference, so each test must keep the stream alive and closed until the future is finished,
  // which OnExit and finished() ensure.
  return std::async(std::launch::async,
                    [&stream, text = std::move(text)] { stream.write(as_bytes(text)); });
}

// Reads until the first empty piece, which these streams return once the body has ended or the
// stream was closed.
std::string read_all(CallbacksIO& stream, std::ptrdiff_t size = -1) {
  std::string body;
  for (Bytes piece = stream.read(size); !piece.empty(); piece = stream.read(size)) {
    body.append(as_text(piece));
  }
  return body;
}

TEST(RequestIO, ExposesMethodUrlHeadersLengthAndBody) {
  RequestIO stream;
  auto feeding = feed_async(
      stream, "GET /?test=1#test HTTP/1.1\r\nHost: example.org\r\nContent-Length: 4\r\n\r\ntest");
  // OnExit closes the stream on every way out, including a failed ASSERT, so a feeder still
  // blocked inside write is released before the stream is destroyed.
  OnExit release([&] { stream.close(); });
  EXPECT_EQ(stream.method(), "GET");
  // The host comes from the Host header. The target splits at '?' into query and at '#' into
  // fragment.
  EXPECT_EQ(stream.url(),
            (URL{.host = "example.org", .path = "/", .query = "test=1", .fragment = "test"}));
  HeaderMap expected;
  // Header names come back lowercased.
  expected.add("host", "example.org");
  expected.add("content-length", "4");
  EXPECT_EQ(stream.headers(), expected);
  EXPECT_EQ(stream.length(), 4u);
  EXPECT_EQ(stream.read(), to_bytes("test"));
  EXPECT_TRUE(stream.read().empty());
  ASSERT_TRUE(finished(feeding, kHang));
  feeding.get();
}

TEST(ResponseIO, ExposesStatusReasonAndReadsInPieces) {
  ResponseIO stream;
  auto feeding = feed_async(stream, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nHello, world!");
  OnExit release([&] { stream.close(); });
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.reason(), "OK");
  EXPECT_EQ(stream.length(), 13u);
  std::vector<std::size_t> sizes;
  for (Bytes piece = stream.read(4); !piece.empty(); piece = stream.read(4)) {
    sizes.push_back(piece.size());
  }
  // 13 bytes read in pieces of 4 give three full pieces and then the single remaining byte.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4, 1}));
  ASSERT_TRUE(finished(feeding, kHang));
}

TEST(RequestIO, LineReadsAndReadintoPassTheGate) {
  RequestIO stream;
  auto feeding = feed_async(stream, "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nab\ncd\nefgh\n");
  OnExit release([&] { stream.close(); });
  // Line reads, readinto and readlines share one position in the 11-byte body. readline takes
  // "ab\n" and readinto takes "cd". readlines splits the rest after each newline into "\n" and
  // "efgh\n", which leaves nothing for readall.
  EXPECT_EQ(stream.readline(), to_bytes("ab\n"));
  Bytes two(2);
  EXPECT_EQ(stream.readinto(two), 2u);
  EXPECT_EQ(two, to_bytes("cd"));
  EXPECT_EQ(stream.readlines(), (std::vector<Bytes>{to_bytes("\n"), to_bytes("efgh\n")}));
  EXPECT_TRUE(stream.readall().empty());
  ASSERT_TRUE(finished(feeding, kHang));
}

TEST(ResponseIO, ChunkedLengthIsKnownOnlyOnceComplete) {
  ResponseIO stream;
  auto feeding = feed_async(stream,
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  OnExit release([&] { stream.close(); });
  // With a chunked body, the length is unknown until the terminating zero-size chunk has been
  // parsed. Afterwards it is the sum of the chunks: 5 + 7 = 12.
  try {
    (void)stream.length();
    ADD_FAILURE() << "length known before the message completed";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Unable to determine size");
  }
  EXPECT_EQ(read_all(stream), "hello, world");
  EXPECT_EQ(stream.length(), 12u);
  ASSERT_TRUE(finished(feeding, kHang));
}

TEST(ResponseIO, ClosedBeforeAnyByteHasNoStatus) {
  ResponseIO stream;
  stream.close();
  // With no head parsed, status and reason throw, while headers and read return empty values. A
  // second close() is accepted.
  EXPECT_THROW((void)stream.status(), InvalidStateError);
  EXPECT_THROW((void)stream.reason(), InvalidStateError);
  EXPECT_TRUE(stream.headers().empty());
  EXPECT_TRUE(stream.read().empty());
  stream.close();

  RequestIO request;
  request.close();
  EXPECT_THROW((void)request.url(), InvalidStateError);
  // On a request, url() throws, but method() returns an empty string.
  EXPECT_EQ(request.method(), "");
}

TEST(CallbacksIO, WriteFailsWithTheEventsError) {
  RequestIO request;
  // Parse errors come straight out of write. The UTF-8 bytes of "é" in a header value give a
  // TextDecodingError, and a repeated Host header gives an HttpParserError.
  EXPECT_THROW(request.write(as_bytes("GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n")),
               TextDecodingError);
  RequestIO two_hosts;
  EXPECT_THROW(two_hosts.write(as_bytes("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")), HttpParserError);
}

TEST(RequestIO, LargeBodyStreamsInOrderWithinThePipesCapacity) {
  constexpr std::size_t kBodySize = 200'000;
  std::string body(kBodySize, '\0');
  // The letter pattern shifts every 7 bytes as well as with each index, so pieces delivered out of
  // order would not compare equal.
  for (std::size_t i = 0; i < kBodySize; ++i)
    body[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
  RequestIO stream;
  std::atomic<bool> write_returned{false};
  auto feeding = std::async(std::launch::async, [&] {
    stream.write(as_bytes("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kBodySize) +
                          "\r\n\r\n" + body));
    write_returned = true;
  });
  OnExit release([&] { stream.close(); });

  std::string received;
  std::size_t most_buffered = 0;
  for (;;) {
    // Once write returned, every body byte not yet read sits in the pipe.
    if (write_returned) {
      // Once write has returned, the parser has passed on the whole body, so at most a pipe's
      // capacity is still unread. With a capacity of 65536, at least 200000 − 65536 = 134464 bytes
      // must already be read.
      ASSERT_GE(received.size(), kBodySize - stream.buffer().capacity());
    }
    most_buffered = std::max(most_buffered, stream.buffer().available());
    // 7919 divides neither the body size nor the capacity, so piece boundaries shift against the
    // pipe's on every round.
    const Bytes piece = stream.read(7919);
    if (piece.empty()) break;
    received.append(as_text(piece));
  }
  ASSERT_TRUE(finished(feeding, kHang));
  EXPECT_EQ(received, body);
  EXPECT_LE(most_buffered, stream.buffer().capacity());
  EXPECT_EQ(stream.length(), kBodySize);
}

TEST(RequestIO, ReadBlocksUntilTheMessageBeginsAndABodyByteArrives) {
  RequestIO stream;
  auto reading = std::async(std::launch::async, [&] { return stream.read(); });
  OnExit release([&] { stream.close(); });
  EXPECT_FALSE(finished(reading));
  stream.write(as_bytes("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
  // A complete head alone does not end the read: it waits for at least one body byte.
  EXPECT_FALSE(finished(reading));
  stream.write(as_bytes("x"));  // passes the gate the blocked read opened
  ASSERT_TRUE(finished(reading, kHang));
  EXPECT_EQ(reading.get(), to_bytes("x"));
}

TEST(RequestIO, CloseReleasesAFeederHeldAtTheGate) {
  RequestIO stream;
  auto feeding = feed_async(stream, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
  OnExit release([&] { stream.close(); });
  // The head is parsed, but no read has asked for the body, so the feeder is held at the gate.
  ASSERT_TRUE(stream.callbacks().wait_headers(10.0));
  EXPECT_FALSE(finished(feeding));
  stream.close();
  ASSERT_TRUE(finished(feeding, kHang));
  feeding.get();
  // After close(), the held body bytes are passed over instead of stored, so read finds nothing.
  EXPECT_TRUE(stream.read().empty());
  EXPECT_EQ(stream.headers().size(), 1u);
  EXPECT_EQ(stream.callbacks().size(), 10u);  // counted, not stored
}

TEST(RequestIO, CloseReleasesAFeederHeldByAFullPipe) {
  RequestIO stream;
  auto feeding = feed_async(
      stream, "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'b'));
  OnExit release([&] { stream.close(); });
  // This read opens the gate, and the feeder then writes until the pipe is full. The loop below
  // waits until it is full or until kHang runs out.
  EXPECT_EQ(stream.read(1), to_bytes("b"));  // lets the body through the gate once
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (stream.buffer().available() < stream.buffer().capacity() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(test::kBrief);
  }
  EXPECT_EQ(stream.buffer().available(), stream.buffer().capacity());
  // The feeder stays blocked on the full pipe until close() releases it.
  EXPECT_FALSE(finished(feeding));
  stream.close();
  ASSERT_TRUE(finished(feeding, kHang));
  feeding.get();
}

TEST(RequestIO, FeedingAfterCloseNeverBlocks) {
  RequestIO stream;
  stream.write(as_bytes("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
  auto reading = std::async(std::launch::async, [&] { return stream.read(); });
  OnExit release([&] { stream.close(); });
  EXPECT_FALSE(finished(reading));  // waiting in the pipe with the gate open
  stream.close();
  ASSERT_TRUE(finished(reading, kHang));
  EXPECT_TRUE(reading.get().empty());
  // The read closed the gate after close() had opened it for good; the rest of this message
  // still goes through, and the message that follows it is left to the feeder.
  auto feeding = std::async(std::launch::async, [&] {
    return stream.write(as_bytes("abcPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nde"));
  });
  ASSERT_TRUE(finished(feeding, kHang));
  // write returns only the 3 bytes that complete the current message. The second request stays
  // with the feeder.
  EXPECT_EQ(feeding.get(), 3u);
  EXPECT_EQ(stream.callbacks().size(), 3u);
}

// Feeds the bytes from another thread and then ends the input, as a link's reader thread does
// at the peer's end of stream.
std::future<void> feed_and_end_async(CallbacksIO& stream, std::string text) {
  return std::async(std::launch::async, [&stream, text = std::move(text)] {
    try {
      (void)stream.write(as_bytes(text));
    } catch (const std::exception&) {
      // Recorded by the stream: the reader receives it.
    }
    // finish() runs even when write threw, so the reader sees the end of input and the recorded
    // error instead of waiting for more bytes.
    stream.finish();
  });
}

// What a read loop got before it failed, and the failure ("" when the body just ended).
struct Outcome {
  std::string body;
  std::string failure;
};

// Appends pieces until an empty one comes, and turns an HttpParserError into its kind. Any other
// exception escapes and fails the test.
template <typename Read>
Outcome read_until_failure(Read read) {
  Outcome outcome;
  try {
    for (Bytes piece = read(); !piece.empty(); piece = read()) outcome.body.append(as_text(piece));
  } catch (const HttpParserError& error) {
    outcome.failure = error.kind() == HttpParserError::Kind::incomplete ? "incomplete" : "malformed";
  }
  return outcome;
}

// The cases are a Content-Length of 50 with only 5 bytes sent, and a hex chunk size of 10 (16
// bytes) with only "abc" sent. Then come "0" where the CRLF after a chunk's data must stand, a
// response of 100 declared bytes with 10 sent, and a chunk cut after 3 of its 5 bytes. Last is a
// response without a length, which ends whole at the end of input.
TEST(CallbacksIO, ABodyThatIsNotWholeFailsTheReadAfterTheBytesThatCame) {
  const struct {
    HttpParser::Mode mode;
    std::string input;
    std::string body;
    std::string failure;
  } cases[] = {
      {HttpParser::Mode::request, "POST /echo HTTP/1.1\r\nContent-Length: 50\r\n\r\nhello", "hello",
       "incomplete"},
      {HttpParser::Mode::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc", "helloabc",
       "incomplete"},
      {HttpParser::Mode::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello0\r\n\r\n", "hello", "malformed"},
      {HttpParser::Mode::response, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789",
       "0123456789", "incomplete"},
      {HttpParser::Mode::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "hel", "incomplete"},
      // Whole: the body just ends.
      {HttpParser::Mode::response, "HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", ""},
  };
  for (const auto& [mode, input, body, failure] : cases) {
    SCOPED_TRACE(input);
    const struct {
      std::function<Bytes(CallbacksIO&)> read;
      bool all_or_nothing;  // readall returns nothing of a body that fails: it fails whole
    } ways[] = {
        {[](CallbacksIO& stream) { return stream.read(3); }, false},
        {[](CallbacksIO& stream) { return stream.readline(); }, false},
        {[](CallbacksIO& stream) {
           Bytes piece(4);
           piece.resize(stream.readinto(piece));
           return piece;
         },
         false},
        {[](CallbacksIO& stream) { return stream.readall(); }, true},
    };
    // Each case runs on a fresh stream for each of the four ways of reading.
    for (const auto& [read, all_or_nothing] : ways) {
      CallbacksIO stream(mode);
      auto feeding = feed_and_end_async(stream, input);
      OnExit release([&] { stream.close(); });
      const Outcome outcome = read_until_failure([&] { return read(stream); });
      // Piecewise readers keep the bytes that came before the failure, but readall returns nothing
      // and only throws.
      EXPECT_EQ(outcome.body, all_or_nothing && !failure.empty() ? "" : body);
      EXPECT_EQ(outcome.failure, failure);
      // malformed() is true for both kinds of failure and false when the body simply ended.
      EXPECT_EQ(stream.malformed(), !failure.empty());
      // Without a content length, the bytes seen are the size only of a whole body.
      if (!failure.empty() && to_lower_ascii(input).find("content-length") == std::string::npos) {
        EXPECT_THROW((void)stream.length(), HttpParserError);
      }
      ASSERT_TRUE(finished(feeding, kHang));
    }
  }
}

TEST(ResponseIO, AHeadThatIsNotWholeFailsEveryAccessorAndRead) {
  // None of these heads may be accepted: an oversized header, conflicting lengths, a control byte,
  // a space before the colon, a 101, a head cut off, an interim response with no final one, and no
  // bytes at all.
  const std::vector<std::string> inputs = {
      "HTTP/1.1 200 OK\r\nX: " + std::string(HttpParser::max_head_bytes, 'v') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nX: a\x01b\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-A : h\r\n\r\n",  // a name another reader would take differently
      "HTTP/1.1 101 Switching Protocols\r\n\r\n",
      "HTTP/1.1 200 OK\r\ncontent-le",
      "HTTP/1.1 100 Continue\r\n\r\n",
      "",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 60));
    ResponseIO stream;
    // get() waits until the input has been written and finished, so the failure is recorded before
    // any accessor runs.
    feed_and_end_async(stream, input).get();
    EXPECT_THROW((void)stream.status(), HttpParserError);
    EXPECT_THROW((void)stream.reason(), HttpParserError);
    EXPECT_THROW((void)stream.headers(), HttpParserError);
    EXPECT_THROW((void)stream.length(), HttpParserError);
    EXPECT_THROW((void)stream.read(), HttpParserError);
    EXPECT_TRUE(stream.malformed());
  }
}

TEST(ResponseIO, InterimResponsesAreSkippedForTheFinalOne) {
  ResponseIO stream;
  stream.set_timeouts(kHang.count(), kHang.count());
  auto status = std::async(std::launch::async, [&] { return stream.status(); });
  OnExit release([&] { stream.close(); });
  (void)stream.write(as_bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"));
  // The 100 and 103 heads are parsed and dropped, so status() is still waiting for a final
  // response.
  EXPECT_FALSE(finished(status));
  auto feeding = feed_and_end_async(stream, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
  ASSERT_TRUE(finished(status, kHang));
  EXPECT_EQ(status.get(), 200);
  EXPECT_EQ(stream.reason(), "OK");
  // Only the final response's Content-Length remains, not the 103's Link header.
  EXPECT_EQ(stream.headers().size(), 1u);
  EXPECT_EQ(stream.readall(), to_bytes("final"));
  ASSERT_TRUE(finished(feeding, kHang));
}

TEST(CallbacksIO, ReadallReadsUntilTheBodyEndsNotWhatIsBuffered) {
  RequestIO stream;
  (void)stream.write(as_bytes("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"));
  auto reading = std::async(std::launch::async, [&] { return stream.readall(); });
  OnExit release([&] { stream.close(); });
  (void)stream.write(as_bytes("first"));  // passes the gate the waiting read opened
  // readall does not return the 5 buffered bytes: it waits for the full Content-Length of 10.
  EXPECT_FALSE(finished(reading));
  (void)stream.write(as_bytes("-last"));
  ASSERT_TRUE(finished(reading, kHang));
  EXPECT_EQ(reading.get(), to_bytes("first-last"));
}

TEST(RequestIO, FedWithoutBlockingItTakesWhatThePipeHoldsAndAsksForRoom) {
  // A non-blocking feed never waits: it takes the head and as many body bytes as the pipe has room
  // for, and it returns that count.
  RequestIO stream(CallbacksIO::Feeding::non_blocking);
  std::atomic<int> rooms{0};
  stream.set_room_function([&] { ++rooms; });
  const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
  std::string body(200'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string input = head + body + "GET /next HTTP/1.1\r\n\r\n";
  const std::size_t capacity = stream.buffer().capacity();

  std::size_t taken = stream.feed(as_bytes(input));
  EXPECT_EQ(taken, head.size() + capacity);  // the head, and as much body as the pipe holds
  EXPECT_EQ(stream.headers().size(), 1u);    // no read is needed for the body to flow
  std::string received(as_text(stream.read(capacity / 4 - 1)));
  EXPECT_EQ(rooms.load(), 0);  // less than a quarter free
  received += as_text(stream.read(1));
  // The room function is called once a quarter of the pipe is free: with a capacity of 65536,
  // reading 16383 bytes does not call it, but the 16384th byte does.
  EXPECT_EQ(rooms.load(), 1);
  // The feeder offers the rest again each time it is told: the body arrives whole, and the
  // next request is left to it.
  while (!stream.message_complete()) {
    // The loop remembers the room count, reads until the next room notice, and then offers the
    // unread input again.
    const int told = rooms.load();
    taken += stream.feed(as_bytes(input).subspan(taken));
    if (stream.message_complete()) break;
    while (rooms.load() == told) {
      const Bytes piece = stream.read(7919);
      if (piece.empty()) break;
      received += as_text(piece);
    }
  }
  received += read_all(stream);
  // Feeding stops at the end of the body, so the "GET /next" request is never taken.
  EXPECT_EQ(taken, head.size() + body.size());
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);

  // Closed by its reader, the stream drops the rest of the body without waiting for room.
  RequestIO dropped(CallbacksIO::Feeding::non_blocking);
  dropped.set_room_function([] {});
  EXPECT_EQ(dropped.feed(as_bytes(input)), head.size() + capacity);
  dropped.close();
  // After close(), the rest of the body is taken and discarded without any room being needed, and
  // the next request is still left untaken.
  EXPECT_EQ(dropped.feed(as_bytes(input).subspan(head.size() + capacity)), body.size() - capacity);
  // In non-blocking mode, a parse error is thrown by feed itself.
  EXPECT_THROW(RequestIO(CallbacksIO::Feeding::non_blocking).feed(as_bytes("NOT HTTP\r\n\r\n")), HttpParserError);
}

TEST(CallbacksIO, ServesAsTheBodyOfAnOutgoingMessage) {
  auto request = std::make_shared<RequestIO>();
  auto feeding = feed_async(*request, "PUT /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  OnExit release([&] { request->close(); });
  Response echo(200, std::nullopt, {}, request);
  test::RecordingWriter sink;
  // sendto writes a content-length from the request's length() and then copies its body through.
  echo.sendto(sink);
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello");
  ASSERT_TRUE(finished(feeding, kHang));

  // A stream that cannot tell its size fails the send right after the start line.
  auto chunked = std::make_shared<RequestIO>();
  // Only a chunked head is written, so the body's size cannot be known when the send needs it.
  chunked->write(as_bytes("PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  Response unsized(200, std::nullopt, {}, chunked);
  test::RecordingWriter partial;
  EXPECT_THROW(unsized.sendto(partial), InvalidValueError);
  // The status line is already written when the length lookup throws, so the sink holds only that
  // line.
  EXPECT_EQ(partial.text(), "HTTP/1.1 200 OK\r\n");
}

}  // namespace
}  // namespace meshlark
