#pragma once

// Strict UTF-8, as Python's codec reads it: no overlong forms, no surrogates, nothing past
// U+10FFFF. The config parser and the msgpack codec reject what the reference would.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace RNS::utf8 {

// Decodes the code point at `pos` (which must be < bytes.size()) and advances past it; nullopt,
// with `pos` unchanged, when the bytes there are not valid UTF-8.
std::optional<char32_t> next(std::string_view bytes, std::size_t& pos);

bool is_valid(std::string_view bytes);
std::optional<std::u32string> decode(std::string_view bytes);
std::string encode(std::u32string_view text);

}  // namespace RNS::utf8
