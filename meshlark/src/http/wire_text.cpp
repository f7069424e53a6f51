/*
 * Rejects text holding any byte of 0x80 or above, naming the first such byte and its position in a
 * thrown decoding or encoding error, and shifts ASCII letter case while leaving every other byte
 * as it is.
 */
#include "meshlark/http/wire_text.h"

#include <cstdio>

#include "meshlark/errors.h"

namespace meshlark {

namespace {
constexpr unsigned char kFirstNonAscii = 0x80;

std::string::size_type first_non_ascii(std::string_view text) {
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= kFirstNonAscii) return i;
  }
  return std::string::npos;
}

std::string describe(std::string_view text, std::string::size_type position) {
  char hex[8];
  // Casting to unsigned char keeps the value between 0x00 and 0xff, so the four characters and the
  // terminator fit in hex.
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[position]));
  return std::string("byte ") + hex + " at position " + std::to_string(position);
}
}  // namespace

std::string decode_ascii(std::string_view bytes) {
  if (const auto bad = first_non_ascii(bytes); bad != std::string::npos) {
    throw TextDecodingError("Cannot decode " + describe(bytes, bad) + " as " +
                            std::string(wire_encoding));
  }
  return std::string(bytes);
}

void check_encodable(std::string_view text) {
  if (const auto bad = first_non_ascii(text); bad != std::string::npos) {
    throw TextEncodingError("Cannot encode " + describe(text, bad) + " as " +
                            std::string(wire_encoding));
  }
}

namespace {
std::string shift_case(std::string_view text, char first, char last, int offset) {
  std::string shifted(text);
  for (char& c : shifted) {
    // Only bytes in [first, last] shift; to_lower_ascii turns 'G' (71) into 'g' by adding 32.
    if (c >= first && c <= last) c = static_cast<char>(c + offset);
  }
  return shifted;
}
}  // namespace

std::string to_lower_ascii(std::string_view text) { return shift_case(text, 'A', 'Z', 'a' - 'A'); }

std::string to_upper_ascii(std::string_view text) { return shift_case(text, 'a', 'z', 'A' - 'a'); }

}  // namespace meshlark
