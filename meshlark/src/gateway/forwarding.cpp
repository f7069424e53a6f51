#include "gateway/forwarding.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <vector>

#include "meshlark/errors.h"
#include "meshlark/http/wire_text.h"

namespace meshlark::gateway {

namespace {

constexpr Milliseconds kStopCheck{200};

constexpr std::array<std::string_view, 10> kHopByHop = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding", "upgrade",           "expect"};

// The names a Connection header lists: they too describe this connection only.
std::vector<std::string> connection_options(const HeaderMap& received) {
  std::vector<std::string> names;
  const auto* values = received.find("connection");
  if (!values) return names;
  for (const auto& value : *values) {
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t end = std::min(value.find(',', start), value.size());
      std::string_view name(value.data() + start, end - start);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) names.push_back(to_lower_ascii(name));
      start = end + 1;
    }
  }
  return names;
}

std::string escape_html(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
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
    for (const auto& value : values) joined += (joined.empty() ? "" : ", ") + value;
    pairs.emplace_back(name, std::move(joined));
  }
  return pairs;
}

std::optional<std::size_t> declared_length(const HeaderMap& headers) {
  const auto* values = headers.find("content-length");
  if (!values || values->empty()) return std::nullopt;
  const std::string& text = values->front();
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

bool request_has_body(const HeaderMap& headers) {
  if (headers.contains("transfer-encoding")) return true;
  const auto length = declared_length(headers);
  return length && *length > 0;
}

bool response_has_body(std::string_view request_method, int status) {
  return request_method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

Bytes ForwardedBody::read(std::ptrdiff_t size) {
  if (_flush_first && _source.buffer().available() == 0) _flush_first->flush();
  return _source.read(size);
}

FeedEnd feed_message(TcpStream& connection, CallbacksIO& message, Bytes& pending, Milliseconds timeout,
                     const std::atomic<bool>& stop) {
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
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (stop) return FeedEnd::stopped;
      if (message.message_complete()) return FeedEnd::complete;
    }
    // The wait goes in short slices, so a raised `stop` is seen soon even while the peer is
    // silent.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    for (;;) {
      if (stop) return FeedEnd::stopped;
      const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return FeedEnd::timed_out;
      try {
        got = connection.read_some(buffer, std::min(left, kStopCheck));
        break;
      } catch (const TimeoutError&) {
        continue;
      } catch (const std::system_error&) {
        return FeedEnd::closed;
      }
    }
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
      message.close();
      return;
  }
}

Response error_page(int status, std::string_view text) {
  const std::string title = std::to_string(status) + " " + std::string(Response::reason_text(status));
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + escape_html(text) +
                           "</p>\n<p><small>meshlark-proxy</small></p></body></html>\n";
  return Response(status, std::nullopt, {{"content-type", "text/html; charset=utf-8"}}, to_bytes(page));
}

}  // namespace meshlark::gateway
