/*
 * Decodes percent-escaped text and splits a query string into an ordered list of name/value pairs.
 * QueryParams cuts the query at each "&", skips empty pieces, splits each piece at its first "=",
 * and decodes both halves with "+" read as a space; get and get_all then scan that list in the
 * order the pairs came.
 */
#include "meshlark/http/query.h"

#include <algorithm>

namespace meshlark {

namespace {

std::optional<int> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return std::nullopt;
}

}  // namespace

// An escape needs two hex digits after "%"; a "%" followed by fewer, or by a non-hex digit, is
// kept as it stands. Example with plus_as_space: "a%2Bb+c" gives "a+b c".
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const auto high = hex_value(text[i + 1]);
      const auto low = hex_value(text[i + 2]);
      if (high && low) {
        // "%4a" gives 4 * 16 + 10 = 74; upper- and lower-case hex digits are both accepted.
        decoded.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return decoded;
}

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    // Empty pieces from "&&" or from a leading or trailing "&" are skipped, so "a=1&&b" yields two
    // items.
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A name without "=" gets an empty value, the same as "a=" gives.
      _items.emplace_back(percent_decode(piece, true), std::string());
    } else {
      _items.emplace_back(percent_decode(piece.substr(0, equals), true), percent_decode(piece.substr(equals + 1), true));
    }
  }
}

// Returns the first match only; later duplicates are reached through get_all. Names are compared
// after decoding, so "a%20b" matches "a b".
std::optional<std::string> QueryParams::get(std::string_view name) const {
  for (const auto& [key, value] : _items) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> QueryParams::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : _items) {
    if (key == name) values.push_back(value);
  }
  return values;
}

}  // namespace meshlark
