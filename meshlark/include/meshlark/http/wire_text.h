#pragma once

#include <string>
#include <string_view>

// Wire text is US-ASCII: start lines, header names and values, status texts and URL parts.
namespace meshlark {

inline constexpr std::string_view wire_encoding = "us-ascii";

// Received bytes as text; throws TextDecodingError at the first byte outside US-ASCII.
std::string decode_ascii(std::string_view bytes);

// Checks that text can go on the wire; throws TextEncodingError at the first character
// outside US-ASCII.
void check_encodable(std::string_view text);

// ASCII-only case changes (header names, codings and methods are compared this way).
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

}  // namespace meshlark
