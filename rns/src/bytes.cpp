/*
 * Converts between bytes and lowercase hexadecimal text, two digits per byte with the high nibble
 * first. Parsing accepts either letter case and throws InvalidArgumentError on an odd length or a
 * non-hex character.
 */
#include "rns/bytes.h"

#include <stdexcept>

#include "rns/error.h"

namespace RNS {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hexrep(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // For 0xA7 the high nibble 0xA gives 'a' and the low nibble 0x7 gives '7', so the pair is
    // "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string prettyhexrep(ByteView data) { return "<" + hexrep(data) + ">"; }

Bytes from_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw InvalidArgumentError("hex text has an odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) throw InvalidArgumentError("non-hexadecimal character in hex text");
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace RNS
