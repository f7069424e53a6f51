#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshlark/http/header_map.h"

// The grammar of header fields: which names and values are well formed, and how a list-valued
// field splits into its elements.
namespace meshlark::field_syntax {

// A token: one or more of the characters a field name, method or coding may hold.
bool is_token(std::string_view text);

// Whether every byte may stand in a field value: visible characters, bytes above 0x7f,
// spaces and tabs (no control characters, so no CR, LF or NUL).
bool is_value_text(std::string_view text);

// The text without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text);

// The comma-separated elements of a list-valued field's value, each without its blanks, empty
// elements left out.
std::vector<std::string> list_elements(std::string_view value);
// The elements of every value of the field `name` (lower-case, as received
// heads store names), each without its blanks, empty elements left out.
std::vector<std::string> list_elements(const HeaderMap& fields, std::string_view name);

}  // namespace meshlark::field_syntax
