/*
 * Turns route patterns such as "/user/{id:int}" into parameter specs, matches request paths
 * against them and converts each placeholder's path segment into a typed value. Paths and patterns
 * are compared as their non-empty pieces between slashes, so doubled and trailing slashes do not
 * count. A placeholder is any segment in braces; a type after a colon must be int, str, float or
 * bool, and none means str. Numbers are read after trimming whitespace, with an optional sign and
 * single underscores between digits; malformed ones throw InvalidValueError, an integer beyond 64
 * bits throws OutOfRangeError, and a float beyond a double's range becomes infinity or zero.
 */
#include "meshlark/server/routes.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "meshlark/errors.h"
#include "meshlark/http/query.h"
#include "meshlark/http/wire_text.h"

namespace meshlark {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

constexpr std::array<std::pair<std::string_view, ParamType>, 4> kTypeNames{{
    {"int", ParamType::Int},
    {"str", ParamType::Str},
    {"float", ParamType::Float},
    {"bool", ParamType::Bool},
}};

// All whitespace yields an empty view; otherwise the view runs from the first to the last
// non-whitespace character, so " 12 " gives "12".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// Only the first and last characters are checked, so "{}" also counts as a placeholder.
bool is_placeholder(std::string_view segment) {
  return segment.starts_with('{') && segment.ends_with('}');
}

// The non-empty pieces between slashes.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With start equal to path.size() the loop runs once more and find's npos is clamped to the
  // size; the empty piece is skipped, so "/a//b/" gives "a" and "b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits in which a single "_" may stand between two digits, appending
// the digits to `digits`; returns false when the run is malformed (nothing read counts as
// malformed only if `required`).
bool read_digits(std::string_view text, std::size_t& pos, std::string& digits, bool required) {
  const std::size_t start = pos;
  // An underscore is skipped only with a digit on each side, so "1_000" reads 1000, while "1__0"
  // and "_1" stop at their first underscore and leave the rest unread.
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      digits.push_back(text[pos++]);
    } else if (text[pos] == '_' && pos > start && is_digit(text[pos - 1]) &&
               pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  // An empty run passes when not required, which lets a float omit its integer or its fraction
  // part.
  return pos > start || !required;
}

void read_sign(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) out.push_back(text[pos++]);
}

// Example: " +1_024 " trims to "+1_024", builds clean "+1024" and yields 1024; "12a" fails because
// pos stops short of the text's end.
std::int64_t to_int(std::string_view segment) {
  const std::string_view text = trim(segment);
  std::string clean;
  std::size_t pos = 0;
  read_sign(text, pos, clean);
  if (!read_digits(text, pos, clean, true) || pos != text.size()) {
    throw InvalidValueError("Not a decimal integer: " + std::string(segment));
  }
  // from_chars does not accept a leading '+', so it is skipped while a '-' stays in; clean holds
  // at least one digit here, so front() is valid.
  const char* first = clean.data() + (clean.front() == '+' ? 1 : 0);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(first, clean.data() + clean.size(), value);
  // A well-formed integer too large for 64 bits, such as 9223372036854775808, is an
  // OutOfRangeError rather than a malformed value.
  if (error == std::errc::result_out_of_range) {
    throw OutOfRangeError("Integer out of the 64-bit range: " + std::string(segment));
  }
  if (error != std::errc() || end != clean.data() + clean.size()) {
    throw InvalidValueError("Not a decimal integer: " + std::string(segment));
  }
  return value;
}

// Matched case-insensitively after an optional sign: "inf", "Infinity" and "-NaN" are taken here,
// before the digit grammar, which would reject them.
std::optional<double> special_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = to_lower_ascii(text);
  double value;
  if (word == "inf" || word == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (word == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Too large or too small for a double: infinity or zero, by the decimal exponent of the
// first significant digit.
double out_of_range_float(const std::string& mantissa, std::size_t integer_digits,
                          long long exponent, bool negative) {
  // The magnitude is the decimal exponent of the first significant digit: for "001.2e400" the
  // mantissa is "0012" with 3 integer digits, so 3 - 2 - 1 + 400 = 400 gives infinity, and
  // "1e-400" gives 1 - 0 - 1 - 400 = -400, so zero.
  const auto first_significant = mantissa.find_first_not_of('0');
  const long long magnitude = static_cast<long long>(integer_digits) -
                              static_cast<long long>(first_significant) - 1 + exponent;
  const double value = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

// The exponent's value, clamped: far beyond either limit of a double only its sign matters.
long long exponent_value(std::string_view text) {
  // The text holds only a sign and digits here, so from_chars fails only on overflow, and that
  // case also counts as INT_MAX; "-99999999999999999999" therefore gives -2147483647.
  constexpr long long kFarBeyond = std::numeric_limits<int>::max();
  if (text.empty()) return 0;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  long long value = kFarBeyond;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    value = kFarBeyond;
  }
  value = std::min(value, kFarBeyond);
  return negative ? -value : value;
}

// The grammar is an optional sign, integer digits, an optional "." with fraction digits, at least
// one digit overall, then an optional e or E with an optional sign and required digits, and
// nothing after that.
double to_float(std::string_view segment) {
  const std::string_view text = trim(segment);
  const auto fail = [&] {
    throw InvalidValueError("Not a decimal number: " + std::string(segment));
  };
  if (auto special = special_float(text)) return *special;

  std::string clean;
  std::size_t pos = 0;
  read_sign(text, pos, clean);
  const bool negative = !clean.empty() && clean.front() == '-';
  std::string mantissa;
  read_digits(text, pos, mantissa, false);
  const std::size_t integer_digits = mantissa.size();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    read_digits(text, pos, mantissa, false);
  }
  // A lone sign, a lone "." or an empty text has no digits and fails here.
  if (mantissa.empty()) fail();
  std::string exponent_text;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    read_sign(text, pos, exponent_text);
    if (!read_digits(text, pos, exponent_text, true)) fail();
  }
  if (pos != text.size()) fail();

  // The number is rebuilt without underscores for from_chars: " -1_5.2e3 " becomes "-15.2e3",
  // which gives -15200.
  clean.append(mantissa, 0, integer_digits).append(".").append(mantissa, integer_digits);
  if (!exponent_text.empty()) clean.append("e").append(exponent_text);
  const char* first = clean.data() + (clean.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [end, error] = std::from_chars(first, clean.data() + clean.size(), value);
  if (error == std::errc::result_out_of_range) {
    return out_of_range_float(mantissa, integer_digits, exponent_value(exponent_text), negative);
  }
  if (error != std::errc() || end != clean.data() + clean.size()) fail();
  return value;
}

// Bool is true for any non-empty decoded segment, so "false" and "0" both give true.
ParamValue convert(std::string_view segment, ParamType type) {
  switch (type) {
    case ParamType::Int:
      return to_int(segment);
    case ParamType::Float:
      return to_float(segment);
    case ParamType::Bool:
      return !segment.empty();
    case ParamType::Str:
      break;
  }
  return std::string(segment);
}

std::string_view type_name(ParamType type) {
  for (const auto& [name, listed] : kTypeNames) {
    if (listed == type) return name;
  }
  return "?";
}

}  // namespace

// The message lists the names the parameters do hold, separated by commas, or "none".
void PathParams::_throw_missing(std::string_view name) const {
  std::string known;
  for (const auto& [present, value] : *this) known += (known.empty() ? "" : ", ") + present;
  throw OutOfRangeError("No path parameter \"" + std::string(name) + "\" (the route's parameters: " +
                        (known.empty() ? "none" : known) + ")");
}

void PathParams::_throw_other_type(std::string_view name, const ParamValue& value, ParamType wanted) {
  throw InvalidValueError("Path parameter \"" + std::string(name) + "\" is of type " +
                          std::string(type_name(static_cast<ParamType>(value.index()))) + ", not " +
                          std::string(type_name(wanted)));
}

// "{id:int}" gives name "id" with Int and "{ name }" gives "name" with Str; "{id:}" or "{id:long}"
// throws "Unknown type".
Param parse_param_spec(std::string_view param) {
  const std::string_view placeholder = trim(param);
  if (!is_placeholder(placeholder)) {
    throw InvalidValueError("Invalid parameter specification: " + std::string(placeholder));
  }
  const std::string_view inner = placeholder.substr(1, placeholder.size() - 2);
  const auto colon = inner.find(':');
  if (colon == std::string_view::npos) return {std::string(trim(inner)), ParamType::Str};
  const std::string_view type_name = trim(inner.substr(colon + 1));
  for (const auto& [name, type] : kTypeNames) {
    if (name == type_name) return {std::string(inner.substr(0, colon)), type};
  }
  throw InvalidValueError("Unknown type: " + std::string(type_name));
}

// Specs are kept in the order their placeholders appear, which extract_params relies on to pair
// the nth placeholder with the nth spec.
ParamSpec _parse_path_params(std::string_view pattern) {
  ParamSpec params;
  for (const auto segment : segments(pattern)) {
    if (is_placeholder(segment)) params.push_back(parse_param_spec(segment));
  }
  return params;
}

// A literal segment must match exactly, while a placeholder accepts any segment without checking
// its type: "/user/{id:int}" matches "/user/x/" but not "/user/x/y".
bool match_pattern(std::string_view pattern, std::string_view path) {
  const auto expected = segments(pattern);
  const auto actual = segments(path);
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i] && !is_placeholder(expected[i])) return false;
  }
  return true;
}

// Each placeholder segment is percent-decoded and then converted by its spec's type, so "%31_0"
// for an int becomes "1_0" and then 10. A repeated name keeps the later value, and a conversion
// failure is rethrown nested inside an InvalidValueError naming the raw segment.
PathParams extract_params(std::string_view pattern, std::string_view path,
                          const ParamSpec& param_specs) {
  const auto expected = segments(pattern);
  const auto actual = segments(path);
  PathParams params;
  std::size_t next_param = 0;
  for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
    if (!is_placeholder(expected[i])) continue;
    if (next_param == param_specs.size()) {
      throw OutOfRangeError("Pattern has more placeholders than its parameter specification: " +
                            std::string(pattern));
    }
    const Param& param = param_specs[next_param++];
    try {
      params.insert_or_assign(param.name, convert(percent_decode(actual[i]), param.type));
    } catch (const std::exception&) {
      std::throw_with_nested(InvalidValueError("Invalid value for parameter " + param.name + ": " +
                                               std::string(actual[i])));
    }
  }
  return params;
}

}  // namespace meshlark
