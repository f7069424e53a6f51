#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// Route patterns: path templates such as "/users/{id:int}/posts/{post_id}", where a whole
// segment in braces is a placeholder that fits any one path segment and yields a named, typed
// parameter. The functions keep no state and are safe from any thread.
namespace meshlark {

// The value types a placeholder can name: "int", "str", "float", "bool" (default "str").
enum class ParamType { Int, Str, Float, Bool };

// A converted path parameter, its alternatives in ParamType's order. Integers are 64-bit:
// larger values fail to convert.
using ParamValue = std::variant<std::int64_t, std::string, double, bool>;

struct Param {
  std::string name;
  ParamType type;
  bool operator==(const Param&) const = default;
};

// The placeholders of a pattern, in order.
using ParamSpec = std::vector<Param>;

// Parameter name to value; a later placeholder of the same name replaces an earlier one. A map
// (`params.at("name")` holds the variant), read most simply by name and type:
// `params.get<std::int64_t>("id")`.
class PathParams : public std::map<std::string, ParamValue, std::less<>> {
 public:
  using Map = std::map<std::string, ParamValue, std::less<>>;
  using Map::Map;

  // The value of parameter `name` as T: std::int64_t, std::string, double or bool for an "int",
  // "str", "float" or "bool" placeholder. OutOfRangeError when there is no such parameter,
  // InvalidValueError when its placeholder has another type; each names the parameter.
  template <typename T>
  [[nodiscard]] const T& get(std::string_view name) const {
    constexpr std::size_t wanted = _alternative<T>();
    static_assert(wanted < std::variant_size_v<ParamValue>,
                  "a path parameter is read as std::int64_t, std::string, double or bool");
    const auto found = find(name);
    if (found == end()) _throw_missing(name);
    if (const T* value = std::get_if<wanted>(&found->second)) return *value;
    _throw_other_type(name, found->second, static_cast<ParamType>(wanted));
  }

 private:
  template <typename T, std::size_t I = 0>
  static constexpr std::size_t _alternative() {
    if constexpr (I == std::variant_size_v<ParamValue>) {
      return I;
    } else if constexpr (std::is_same_v<T, std::variant_alternative_t<I, ParamValue>>) {
      return I;
    } else {
      return _alternative<T, I + 1>();
    }
  }
  [[noreturn]] void _throw_missing(std::string_view name) const;
  [[noreturn]] static void _throw_other_type(std::string_view name, const ParamValue& value,
                                             ParamType wanted);
};

// One placeholder such as "{id:int}" (white space around it ignored). InvalidValueError
// "Invalid parameter specification: ..." or "Unknown type: ...".
Param parse_param_spec(std::string_view param);

// The placeholders of a whole pattern; fails as parse_param_spec, so a bad pattern is found
// when it is registered.
ParamSpec _parse_path_params(std::string_view pattern);

// Whether the path's segments fit the pattern's (empty segments ignored; a placeholder fits
// any segment, whatever its type). Literal segments are compared as received, undecoded.
bool match_pattern(std::string_view pattern, std::string_view path);

// The typed values of the placeholders, for a pattern and path that match_pattern accepted and
// the ParamSpec that _parse_path_params made from that pattern. Each segment is percent-decoded
// before it is converted ("J%C3%B6rg%20x" gives "Jörg x"; "%2F" a "/" inside the value, since
// the path was cut into segments first). InvalidValueError "Invalid value for parameter NAME:
// SEGMENT" (the segment as received), with the conversion failure nested as its cause.
PathParams extract_params(std::string_view pattern, std::string_view path,
                          const ParamSpec& param_specs);

}  // namespace meshlark
