/*
 * Parses config numbers with Python's int() and float() rules: surrounding whitespace stripped, an
 * optional sign, and decimal digits with single underscores between them. Both parsers scan the
 * stripped text by position with read_sign and read_digits. They collect plain ASCII digits into a
 * std::string and leave the conversion to std::from_chars. Any text left after the number makes
 * the input invalid.
 */
#include "config/config_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "config/config_text.h"
#include "rns/error.h"

namespace RNS::config_numbers {

namespace {

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Reads `digit (["_"] digit)*` at pos, appending the digits to `out`; false if none is there.
bool read_digits(std::u32string_view text, std::size_t& pos, std::string& out) {
  // The first character must be a digit, so a leading underscore or an empty string reads as no
  // number.
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out.push_back(static_cast<char>(text[pos++]));
    } else if (text[pos] == U'_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

bool read_sign(std::u32string_view text, std::size_t& pos, bool& negative) {
  // At most one sign is taken, so "+-1" leaves the minus unread and later fails; callers use the
  // out parameter, not the return value.
  negative = pos < text.size() && text[pos] == U'-';
  if (pos < text.size() && (text[pos] == U'-' || text[pos] == U'+')) ++pos;
  return negative;
}

bool equals_ignoring_case(std::u32string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char32_t c = text[i];
    // Only ASCII letters are folded, so word must be given in lowercase ASCII.
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    if (c != static_cast<char32_t>(word[i])) return false;
  }
  return true;
}

}  // namespace

std::int64_t parse_int(std::u32string_view text) {
  text = config_text::strip(text);
  std::size_t pos = 0;
  bool negative = false;
  read_sign(text, pos, negative);
  // The minus goes into the digit string so from_chars sees the sign, which lets the most negative
  // int64 parse although its magnitude alone overflows.
  std::string digits = negative ? "-" : "";
  if (!read_digits(text, pos, digits) || pos != text.size()) throw InvalidArgumentError("not an integer");
  std::int64_t value = 0;
  // Only the range error needs checking: the grammar above already handed from_chars a nonempty
  // run of digits.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) throw OutOfRangeError("integer out of range");
  return value;
}

double parse_float(std::u32string_view text) {
  text = config_text::strip(text);
  std::size_t pos = 0;
  bool negative = false;
  read_sign(text, pos, negative);
  const std::u32string_view word = text.substr(pos);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The whole rest after the sign must be the word, so "infinite" or "inf0" fall through to the
  // digit grammar and fail there.
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return negative ? -kInfinity : kInfinity;
  }
  // A sign before nan is read and dropped; the result is always the positive quiet NaN.
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // [digits] "." digits | digits ["."], then an optional exponent.
  std::string number;
  const bool has_integer = read_digits(text, pos, number);
  // Kept to locate the decimal point when the result overflows or underflows.
  const std::size_t integer_digits = number.size();
  bool has_fraction = false;
  if (pos < text.size() && text[pos] == U'.') {
    ++pos;
    number.push_back('.');
    has_fraction = read_digits(text, pos, number);
  }
  // A lone "." or a sign with no digits ends here.
  if (!has_integer && !has_fraction) throw InvalidArgumentError("not a number");
  long exponent = 0;
  if (pos < text.size() && (text[pos] == U'e' || text[pos] == U'E')) {
    ++pos;
    bool exponent_negative = false;
    read_sign(text, pos, exponent_negative);
    std::string exponent_digits;
    if (!read_digits(text, pos, exponent_digits)) throw InvalidArgumentError("not a number");
    number.append(exponent_negative ? "e-" : "e").append(exponent_digits);
    // Only its sign and rough size matter below; clamp to keep the arithmetic in range.
    exponent = exponent_digits.size() > 6 ? 1'000'000 : std::stol(exponent_digits);
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != text.size()) throw InvalidArgumentError("not a number");

  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the first nonzero digit.
    std::size_t first_nonzero = number.find_first_not_of("0.");
    // position is the power of ten just above the first significant digit. For "1e400" that digit
    // is at index 0 of 1 integer digit, so position is 1; adding the exponent 400 gives 401, and
    // the value becomes infinity. For "0.001e-400" it is at index 4, so position is -2; adding
    // -400 gives a negative sum, and the value becomes 0.
    long position = first_nonzero < integer_digits ? static_cast<long>(integer_digits - first_nonzero)
                                                   : -static_cast<long>(first_nonzero - integer_digits - 1);
    value = position + exponent > 0 ? kInfinity : 0.0;
  }
  // The sign is applied last, so an underflow under a minus gives -0.0.
  return negative ? -value : value;
}

}  // namespace RNS::config_numbers
