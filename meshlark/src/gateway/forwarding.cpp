/*
 * Prepares HTTP messages for passing between a browser connection and a Reticulum site, and feeds
 * bytes from a TCP connection into a message parser. end_to_end_headers drops hop-by-hop fields
 * and any a Connection header names, and keeps transfer codings other than chunked. copy_headers
 * and joined_header_pairs turn the kept fields into a message's headers or into comma-joined
 * pairs. feed_message reads until the message completes, the peer closes, a deadline passes,
 * parsing fails or a stop is raised. end_input then tells the parser how its input ended, and
 * error_page builds the HTML page sent for refusals and failures.
 */
#include "gateway/forwarding.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "http/field_syntax.h"
#include "http/html_text.h"
#include "http/keep_alive.h"
#include "meshlark/errors.h"
#include "meshlark/http/wire_text.h"
#include "reticulum/resource_bodies.h"

namespace meshlark::gateway {

namespace {

// Each read waits at most this long, so a raised stop goes unseen for at most about 200 ms.
constexpr Milliseconds kStopCheck{200};

// The resource offer and its answer belong to one Reticulum link, as keep-alive does.
constexpr std::array<std::string_view, 11> kHopByHop = {
    "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade",          "expect",             reticulum::resource_header};

// What a Connection header may not name away: the next hop needs them to read the message.
constexpr std::array<std::string_view, 2> kNeededByNextHop = {"host", "content-length"};

constexpr std::string_view kChunked = "chunked";

// The names a Connection header lists: they too describe this connection only.
std::vector<std::string> connection_options(const HeaderMap& received) {
  std::vector<std::string> names = keep_alive::connection_tokens(received);
  // Host and Content-Length are taken off the list, so a Connection header naming them cannot
  // strip them from the forwarded message.
  std::erase_if(names, [](const std::string& name) {
    return std::find(kNeededByNextHop.begin(), kNeededByNextHop.end(), name) != kNeededByNextHop.end();
  });
  return names;
}

// The transfer codings of a received message other than chunked, joined; empty when none.
std::string codings_kept(const HeaderMap& received) {
  std::string kept;
  for (const auto& coding : field_syntax::list_elements(received, "transfer-encoding")) {
    // Compared without regard to case and left out, so "gzip, Chunked" keeps only "gzip".
    if (to_lower_ascii(coding) == kChunked) continue;
    kept += (kept.empty() ? "" : ", ") + coding;
  }
  return kept;
}

}  // namespace

HeaderMap end_to_end_headers(const HeaderMap& received) {
  const std::vector<std::string> listed = connection_options(received);
  HeaderMap kept;
  for (const auto& [name, values] : received) {
    const std::string lower = to_lower_ascii(name);
    if (std::find(kHopByHop.begin(), kHopByHop.end(), lower) != kHopByHop.end()) continue;
    if (std::find(listed.begin(), listed.end(), lower) != listed.end()) continue;
    kept.set(name, values);
  }
  // Transfer-Encoding itself was dropped as hop-by-hop; only when it carried another coding does
  // it come back, with chunked last, so a plain "chunked" leaves no Transfer-Encoding at all.
  if (const std::string codings = codings_kept(received); !codings.empty()) {
    kept.set("transfer-encoding", {codings + ", " + std::string(kChunked)});
  }
  return kept;
}

void copy_headers(const HeaderMap& fields, HttpSendTo& message) {
  for (const auto& [name, values] : fields) {
    for (const auto& value : values) message.add_header(name, value);
  }
}

HeaderPairs joined_header_pairs(const HeaderMap& fields) {
  HeaderPairs pairs;
  for (const auto& [name, values] : fields) {
    std::string joined;
    // Repeated fields become one value per name: two Accept values "a" and "b" give "a, b".
    for (const auto& value : values) joined += (joined.empty() ? "" : ", ") + value;
    pairs.emplace_back(name, std::move(joined));
  }
  return pairs;
}

bool request_has_body(const MessageFraming& framing) {
  // Without chunked, a Content-Length of 0 or none counts as no body.
  return framing.chunked || framing.content_length.value_or(0) > 0;
}

bool response_has_body(std::string_view request_method, int status) {
  // Answers to HEAD, 1xx, 204 and 304 carry no body, whatever their headers say.
  return request_method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

Bytes ForwardedBody::read(std::ptrdiff_t size) {
  // When nothing is buffered and the read must wait, the writer is flushed first, so what it holds
  // reaches the browser instead of waiting behind the read.
  if (_flush_first && _source.buffer().available() == 0) _flush_first->flush();
  return _source.read(size);
}

FeedEnd feed_message(TcpStream& connection, CallbacksIO& message, Bytes& pending, Milliseconds timeout,
                     const std::atomic<bool>& stop,
                     std::optional<std::chrono::steady_clock::time_point> head_deadline) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    if (!pending.empty()) {
      std::size_t used = 0;
      try {
        used = message.write(pending);
      } catch (const std::exception&) {
        return FeedEnd::malformed;
      }
      message.flush();
      // The parser may take fewer bytes than given; the rest stays in pending, for the next round
      // or the next request on a keep-alive connection.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (stop) return FeedEnd::stopped;
      if (message.message_complete()) return FeedEnd::complete;
    }
    // The wait goes in short slices, so a raised `stop` is seen soon even while the peer is
    // silent.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The head deadline bounds only the wait for a complete head; once the head is whole, each
    // wait is bounded by the per-read timeout alone.
    if (head_deadline && !message.head_complete()) deadline = std::min(deadline, *head_deadline);
    std::size_t got = 0;
    for (;;) {
      if (stop) return FeedEnd::stopped;
      const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return FeedEnd::timed_out;
      try {
        got = connection.read_some(buffer, std::min(left, kStopCheck));
        break;
      } catch (const TimeoutError&) {
        // A slice that ran out ends no wait: the loop checks stop and the deadline again.
        continue;
      } catch (const std::system_error&) {
        return FeedEnd::closed;
      }
    }
    // Zero bytes means the peer closed its side.
    if (got == 0) return FeedEnd::closed;
    pending.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

void end_input(CallbacksIO& message, FeedEnd end) {
  switch (end) {
    case FeedEnd::complete:
      return;
    case FeedEnd::closed:
      message.finish();
      return;
    case FeedEnd::timed_out:
      message.cut_short("HTTP message cut short: the peer sent nothing more within the time-out");
      return;
    case FeedEnd::stopped:
      message.cut_short("HTTP message cut short: reading it was stopped");
      return;
    case FeedEnd::malformed:
      // The parser already failed on these bytes; closing ends the stream for anyone still reading
      // it.
      message.close();
      return;
  }
}

Response error_page(int status, std::string_view text) {
  // The title is the status number followed by its reason text; only the free text is escaped
  // before it goes into the page.
  const std::string title = std::to_string(status) + " " + std::string(Response::reason_text(status));
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + escape_html(text) +
                           "</p>\n<p><small>meshlark-proxy</small></p></body></html>\n";
  return Response(status, std::nullopt, {{"content-type", "text/html; charset=utf-8"}}, to_bytes(page));
}

}  // namespace meshlark::gateway
