/*
 * Reads and writes the Connection and Keep-Alive headers: finding a token in the Connection list,
 * telling whether that field is present, parsing the timeout and max terms and formatting them
 * back. Names are matched without regard to case by lower-casing both sides, and list values are
 * split on commas and trimmed of spaces and tabs.
 */
#include "http/connection_headers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "meshlark/http/wire_text.h"

namespace meshlark::connection {

namespace {

constexpr std::string_view kSpace = " \t";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // When a first non-blank exists, a last one does too, so the length is at least one.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool same_text(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

// Calls visit with each comma-separated element of every value of the named header, trimmed.
template <typename Visit>
void for_each_element(const HeaderMap& headers, std::string_view name, Visit visit) {
  for (const auto& [key, values] : headers) {
    if (!same_text(key, name)) continue;
    for (const auto& value : values) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Empty elements are visited as well: "a,,b" visits "a", "" and "b".
        visit(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
}

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Accepts only unsigned decimal digits that fill the whole text; "5s", "-1", "2.5" and values
  // beyond size_t's range give no count.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

}  // namespace

bool has_token(const HeaderMap& headers, std::string_view token) {
  bool found = false;
  for_each_element(headers, header, [&](std::string_view element) { found = found || same_text(element, token); });
  return found;
}

bool present(const HeaderMap& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& entry) { return same_text(entry.name, header); });
}

KeepAliveTerms keep_alive_terms(const HeaderMap& headers) {
  KeepAliveTerms terms;
  for_each_element(headers, keep_alive_header, [&](std::string_view element) {
    const auto equals = element.find('=');
    if (equals == std::string_view::npos) return;
    const std::string name = to_lower_ascii(trim(element.substr(0, equals)));
    const auto number = parse_count(trim(element.substr(equals + 1)));
    if (!number) return;
    // A term given twice keeps its last value, since each element overwrites the one before.
    if (name == "timeout") terms.timeout = std::chrono::duration<double>(static_cast<double>(*number));
    if (name == "max") terms.max = *number;
  });
  return terms;
}

std::string keep_alive_value(std::chrono::duration<double> timeout, std::size_t max) {
  // Rounds down and clamps at zero: 4.9 s gives "timeout=4", and -1.5 s floors to -2 and gives
  // "timeout=0".
  const auto seconds = std::max<long long>(0, std::llround(std::floor(timeout.count())));
  return "timeout=" + std::to_string(seconds) + ", max=" + std::to_string(max);
}

}  // namespace meshlark::connection
