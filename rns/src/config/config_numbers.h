#pragma once

// Number conversions with Python's int() and float() grammar, since ConfigObj's as_int and
// as_float are exactly those. Surrounding whitespace is allowed, as there.

#include <cstdint>
#include <string_view>

namespace RNS::config_numbers {

// Optional sign, decimal digits with single underscores between them.
// Throws std::invalid_argument for another form, std::out_of_range past 64 bits.
std::int64_t parse_int(std::u32string_view text);

// Decimal with optional fraction and exponent, or inf / infinity / nan in any case.
// Too large a magnitude becomes infinity and too small zero, as in Python.
// Throws std::invalid_argument for another form.
double parse_float(std::u32string_view text);

}  // namespace RNS::config_numbers
