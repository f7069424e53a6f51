#pragma once

// The reference's ConfigObj works on decoded Python strings, so the parser works on code points
// and shares Python's idea of whitespace.

#include <string_view>

namespace RNS::config_text {

// Python's str.isspace() (also what `\s` matches in its regular expressions).
bool is_space(char32_t c);

// Python's str.strip().
std::u32string_view strip(std::u32string_view text);

}  // namespace RNS::config_text
