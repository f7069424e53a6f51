/*
 * Strict UTF-8 built around one code-point reader, next, which is_valid and decode both use, plus
 * an encoder that writes one to four bytes for each code point.
 */
#include "text/utf8.h"

namespace RNS::utf8 {

std::optional<char32_t> next(std::string_view bytes, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t c;
  char32_t minimum;
  // The masks match lead bytes 110xxxxx, 1110xxxx and 11110xxx; a stray continuation byte
  // (10xxxxxx) or a byte of 0xf8 or above falls to the else branch.
  if ((lead & 0xe0) == 0xc0) {
    length = 2, c = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, c = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Since pos < size is required, the subtraction cannot wrap; a sequence cut short by the end of
  // the input is rejected.
  if (bytes.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    auto continuation = static_cast<unsigned char>(bytes[pos + k]);
    if ((continuation & 0xc0) != 0x80) return std::nullopt;
    c = c << 6 | (continuation & 0x3f);
  }
  // `minimum` rejects overlong forms: C0 80 decodes to 0, below 0x80. Because pos moves only here,
  // it stays unchanged on every rejection.
  if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  pos += length;
  return c;
}

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII bytes are skipped directly, so next is called only for multi-byte sequences.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
    } else if (!next(bytes, pos)) {
      return false;
    }
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count is an upper bound on the output
  // length.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = next(bytes, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For U+00E9, c >> 6 is 3, giving 0xC3, and c & 0x3f is 0x29, giving 0xA9.
      out.push_back(static_cast<char>(0xc0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace RNS::utf8
