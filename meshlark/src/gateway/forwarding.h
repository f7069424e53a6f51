#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/tcp_stream.h"
#include "meshlark/http/header_map.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/response.h"
#include "meshlark/io/reader_writer.h"

// What both proxies do to a message they pass on, whichever way it goes: which headers travel,
// whether a body follows, the body itself as a stream, and feeding a received message from a
// TCP connection.
namespace meshlark::gateway {

// The header fields of a received message that travel on: all but the hop-by-hop ones, which
// describe one connection only (Connection and the fields it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding,
// Upgrade, the resource offer of a Reticulum link) and Expect, which each proxy answers itself. Connection cannot name Host or
// Content-Length away: the next hop needs them. Transfer codings other than chunked, which no
// proxy here undoes, stay named ("gzip, chunked"), so the body is sent on chunked and labelled.
HeaderMap end_to_end_headers(const HeaderMap& received);

// Sets each field on an outgoing message: every value of a name as its own line, except where
// a message takes one value per name (`join`), where they are joined with ", " as HTTP allows
// for list fields.
void copy_headers(const HeaderMap& fields, HttpSendTo& message);
HeaderPairs joined_header_pairs(const HeaderMap& fields);

// Whether a request framed so has a body: a non-zero Content-Length, or chunked.
bool request_has_body(const MessageFraming& framing);
// Whether the response to a request with this method may have a body.
bool response_has_body(std::string_view request_method, int status);

// The body of a received message, read while it arrives and sent on with the length its head
// declared (else chunked). Before a read that would wait, it flushes `flush_first` (the writer
// the body goes out on), so what was gathered leaves before the proxy waits for more. A read
// throws the source's failure when the message did not arrive whole, so the message sent on
// fails too rather than ending as if complete.
class ForwardedBody final : public Reader {
 public:
  // `owner` keeps whatever `source` lives in alive for as long as the body is read.
  ForwardedBody(CallbacksIO& source, std::shared_ptr<void> owner, std::optional<std::size_t> length,
                Writer* flush_first = nullptr)
      : _source(source), _owner(std::move(owner)), _length(length), _flush_first(flush_first) {}

  Bytes read(std::ptrdiff_t size) override;
  std::optional<std::size_t> length() override { return _length; }
  bool at_hand() override { return _source.at_hand(); }
  // Ends the source's stream: a read waiting for the sender wakes at once.
  void cancel() noexcept override { _source.close(); }

 private:
  CallbacksIO& _source;
  const std::shared_ptr<void> _owner;
  const std::optional<std::size_t> _length;
  Writer* const _flush_first;
};

// How feeding a message from a connection ended.
enum class FeedEnd {
  complete,   // the whole message arrived; `pending` holds the bytes after it
  closed,     // the connection ended first
  timed_out,  // the peer sent nothing for the time-out
  malformed,  // the bytes are not an HTTP message (the stream has failed and ended)
  stopped,    // `stop` was raised
};

// Feeds `message` from the connection: first the bytes in `pending`, then what arrives, each
// wait bounded by `timeout`, until the message is complete; what follows it stays in
// `pending`. While the head is not whole, no wait goes past `head_deadline` either (timed_out),
// so a head sent a line at a time cannot take longer than the deadline however steadily it
// trickles. `stop` is looked at between reads. On any end but `complete` the caller ends the
// message's input with end_input (after noting why, for whoever the end wakes), so its reader
// is never left waiting.
FeedEnd feed_message(TcpStream& connection, CallbacksIO& message, Bytes& pending, Milliseconds timeout,
                     const std::atomic<bool>& stop,
                     std::optional<std::chrono::steady_clock::time_point> head_deadline = std::nullopt);

// Ends the input of a message whose feed ended as `end` says: the connection's end completes a
// body that runs to it and cuts anything else short; a time-out or a stop cuts the message
// short; bytes that were no message have failed it already. A reader then meets a message cut
// short as its failure (HttpParserError), never as a short message that looks whole.
void end_input(CallbacksIO& message, FeedEnd end);

// A short HTML page for a status the proxy itself answers; `text` is escaped.
Response error_page(int status, std::string_view text);

}  // namespace meshlark::gateway
