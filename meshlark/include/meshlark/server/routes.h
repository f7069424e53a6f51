#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Route patterns: path templates such as "/users/{id:int}/posts/{post_id}", where a whole
// segment in braces is a placeholder that fits any one path segment and yields a named, typed
// parameter. The functions keep no state and are safe from any thread.
namespace meshlark {

// The value types a placeholder can name: "int", "str", "float", "bool" (default "str").
enum class ParamType { Int, Str, Float, Bool };

// A converted path parameter. Integers are 64-bit: larger values fail to convert.
using ParamValue = std::variant<std::int64_t, std::string, double, bool>;

struct Param {
  std::string name;
  ParamType type;
  bool operator==(const Param&) const = default;
};

// The placeholders of a pattern, in order.
using ParamSpec = std::vector<Param>;

// Parameter name to value; a later placeholder of the same name replaces an earlier one.
using PathParams = std::map<std::string, ParamValue, std::less<>>;

// One placeholder such as "{id:int}" (white space around it ignored). InvalidValueError
// "Invalid parameter specification: ..." or "Unknown type: ...".
Param parse_param_spec(std::string_view param);

// The placeholders of a whole pattern; fails as parse_param_spec, so a bad pattern is found
// when it is registered.
ParamSpec _parse_path_params(std::string_view pattern);

// Whether the path's segments fit the pattern's (empty segments ignored; a placeholder fits
// any segment, whatever its type).
bool match_pattern(std::string_view pattern, std::string_view path);

// The typed values of the placeholders, for a pattern and path that match_pattern accepted and
// the ParamSpec that _parse_path_params made from that pattern. InvalidValueError "Invalid value
// for parameter NAME: SEGMENT", with the conversion failure nested as its cause.
PathParams extract_params(std::string_view pattern, std::string_view path,
                          const ParamSpec& param_specs);

}  // namespace meshlark
