#pragma once

// The client's -H values: "name=value" as the tool always took them, or "Name: value" as curl
// takes them.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshlark/http/wire_text.h"
#include "meshlark/http/outgoing_message.h"

namespace meshlark::tools {

// Splits at the first ":" or "=", whichever comes first. After "=" the value is kept exactly as
// typed; after ":" the blanks around it go, as in a header line. The name "host" in any case is
// written "host", which the client takes for the request's host. std::invalid_argument for text
// with neither separator or without a name, and for a line break, which would start a header of
// its own.
inline std::pair<std::string, std::string> parse_header_option(std::string_view text) {
  const auto separator = text.find_first_of(":=");
  if (separator == std::string_view::npos) {
    throw std::invalid_argument("a header is name=value or \"Name: value\", not " + std::string(text));
  }
  if (separator == 0) throw std::invalid_argument("the header has no name: " + std::string(text));
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("a header may not hold a line break");
  }
  std::string name(text.substr(0, separator));
  std::string_view value = text.substr(separator + 1);
  if (text[separator] == ':') {
    constexpr std::string_view blanks = " \t";
    value.remove_prefix(std::min(value.find_first_not_of(blanks), value.size()));
    value.remove_suffix(value.size() - (value.find_last_not_of(blanks) + 1));
  }
  if (to_lower_ascii(name) == "host") name = "host";
  return {std::move(name), std::string(value)};
}

// The headers of the -H values in order; a later value for a name (in any letter case) replaces
// the earlier one.
inline HeaderPairs header_pairs(const std::vector<std::string>& options) {
  HeaderPairs headers;
  for (const auto& option : options) {
    auto header = parse_header_option(option);
    const auto lower_name = to_lower_ascii(header.first);
    auto existing = std::find_if(headers.begin(), headers.end(), [&](const auto& earlier) {
      return to_lower_ascii(earlier.first) == lower_name;
    });
    if (existing != headers.end()) {
      *existing = std::move(header);
    } else {
      headers.push_back(std::move(header));
    }
  }
  return headers;
}

}  // namespace meshlark::tools
