#include "http/keep_alive.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "meshlark/http/wire_text.h"

namespace meshlark::keep_alive {

namespace {

using Seconds = std::chrono::duration<double>;

// A server that keeps links without saying for how long: the time HTTP servers commonly give.
constexpr Seconds kUnstatedIdleLimit{5.0};
// A kept link is given up this long before the server's limit, at least, so that a request never
// crosses the server's closing on the way; several round trips on a slow link.
constexpr Seconds kLeastIdleMargin{1.0};
constexpr double kRoundTripsOfMargin = 3.0;

constexpr std::string_view kSpace = " \t";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_named(std::string_view name, std::string_view wanted) { return to_lower_ascii(name) == wanted; }

// Calls visit with each comma-separated element of every value of the named header, trimmed.
template <typename Visit>
void for_each_element(const HeaderMap& headers, std::string_view name, Visit visit) {
  for (const auto& [key, values] : headers) {
    if (!is_named(key, name)) continue;
    for (const auto& value : values) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (const auto element = trim(rest.substr(0, comma)); !element.empty()) visit(element);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
}

bool has_connection_field(const HeaderMap& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& entry) { return is_named(entry.name, connection_header); });
}

bool names(const std::vector<std::string>& tokens, std::string_view token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Drops every Connection field, however its name is written.
void drop_connection_fields(HeaderMap& headers) {
  std::vector<std::string> found;
  for (const auto& entry : headers) {
    if (is_named(entry.name, connection_header)) found.push_back(entry.name);
  }
  for (const auto& name : found) headers.erase(name);
}

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

// What a server's keep-alive header promises: how long it keeps the link idle, and how many more
// requests it reads on it. A term absent, or one that does not parse, is left empty.
struct KeepAliveTerms {
  std::optional<Seconds> timeout;
  std::optional<std::size_t> max;
};

KeepAliveTerms keep_alive_terms(const HeaderMap& headers) {
  KeepAliveTerms terms;
  for_each_element(headers, keep_alive_header, [&](std::string_view element) {
    const auto equals = element.find('=');
    if (equals == std::string_view::npos) return;
    const std::string name = to_lower_ascii(trim(element.substr(0, equals)));
    const auto number = parse_count(trim(element.substr(equals + 1)));
    if (!number) return;
    if (name == "timeout") terms.timeout = Seconds(static_cast<double>(*number));
    if (name == "max") terms.max = *number;
  });
  return terms;
}

// "timeout=N, max=M", the time-out in whole seconds, rounded down: a client never counts on more
// time than the server gives.
std::string keep_alive_value(Seconds timeout, std::size_t max) {
  const auto seconds = std::max<long long>(0, std::llround(std::floor(timeout.count())));
  return "timeout=" + std::to_string(seconds) + ", max=" + std::to_string(max);
}

}  // namespace

std::vector<std::string> connection_tokens(const HeaderMap& headers) {
  std::vector<std::string> tokens;
  for_each_element(headers, connection_header,
                   [&](std::string_view element) { tokens.push_back(to_lower_ascii(element)); });
  return tokens;
}

LinkFate settle_answer(const MessageFraming* request, HttpSendTo& answer, const ServerTerms& terms) {
  // A peer that predates keep-alive gets the answer it always got, and never a second request read.
  if (request == nullptr || !(request->names_keep_alive || request->names_close)) {
    return names(connection_tokens(answer.headers), close_token) ? LinkFate::ended : LinkFate::unread;
  }
  bool keep = terms.reusable && request->keep_alive && terms.requests_left > 0;
  // A handler's own `connection: close` stands; any other Connection field is the server's.
  if (names(connection_tokens(answer.headers), close_token)) {
    keep = false;
  } else {
    drop_connection_fields(answer.headers);
    answer.set_header(connection_header, std::string(keep ? keep_alive_token : close_token));
  }
  if (!keep) return LinkFate::ended;
  answer.set_header(keep_alive_header, keep_alive_value(terms.idle_timeout, terms.requests_left));
  return LinkFate::kept;
}

bool ask_to_keep(HeaderPairs& headers, bool client_keeps_links) {
  HeaderMap named;
  for (const auto& [name, value] : headers) named.add(name, value);
  if (has_connection_field(named)) {
    const auto tokens = connection_tokens(named);
    return client_keeps_links && names(tokens, keep_alive_token) && !names(tokens, close_token);
  }
  if (client_keeps_links) headers.emplace_back(connection_header, keep_alive_token);
  return client_keeps_links;
}

std::optional<Seconds> reuse_limit(const MessageFraming& answer, const HeaderMap& headers, double round_trip) {
  if (!answer.keep_alive || !answer.names_keep_alive || answer.names_close) return std::nullopt;
  const auto terms = keep_alive_terms(headers);
  if (terms.max && *terms.max == 0) return std::nullopt;
  const auto margin = std::max(kLeastIdleMargin, Seconds(kRoundTripsOfMargin * round_trip));
  const auto limit = terms.timeout.value_or(kUnstatedIdleLimit) - margin;
  if (limit.count() <= 0) return std::nullopt;
  return limit;
}

bool browser_connection_persists(const MessageFraming& request, HttpVersion version) {
  return version >= HttpVersion{1, 1} && request.keep_alive;
}

}  // namespace meshlark::keep_alive
