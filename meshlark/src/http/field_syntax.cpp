/*
 * Checks the character classes of field names and values, and splits comma-separated list values,
 * either a single value or every value a HeaderMap holds for a name.
 */
#include "http/field_syntax.h"

#include <algorithm>

namespace meshlark::field_syntax {

namespace {

constexpr std::string_view kBlanks = " \t";

bool is_token_char(unsigned char c) {
  const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alphanumeric || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_value_text(std::string_view text) {
  // True for empty text, unlike is_token, so an empty field value is accepted.
  return std::all_of(text.begin(), text.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string> list_elements(std::string_view value) {
  std::vector<std::string> elements;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view element = trim_blanks(value.substr(0, comma));
    // Blank elements are skipped: " a, ,b," yields "a" and "b".
    if (!element.empty()) elements.emplace_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> list_elements(const HeaderMap& fields, std::string_view name) {
  std::vector<std::string> elements;
  // The lookup uses HeaderMap::find's exact comparison, so `name` must be spelled as stored; the
  // elements of several values follow in order.
  if (const auto* values = fields.find(name)) {
    for (const auto& value : *values) {
      for (auto& element : list_elements(value)) elements.push_back(std::move(element));
    }
  }
  return elements;
}

}  // namespace meshlark::field_syntax
