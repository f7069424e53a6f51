#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rns/bytes.h"
#include "rns/error.h"

namespace RNS {

// Malformed MessagePack, or a value read as a type it does not have.
class MsgpackError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A MessagePack value as the reference's umsgpack sees one: nil, bool, a 64-bit integer, a
// double (float32 on the wire is widened), bin (Bytes), str (UTF-8 text), array, or a map that
// keeps its pairs in order. Integers compare by value whatever their sign or width.
class MsgpackValue {
 public:
  using Array = std::vector<MsgpackValue>;
  using Map = std::vector<std::pair<MsgpackValue, MsgpackValue>>;
  enum class Type { Nil, Bool, Int, Float, Bin, Str, Array, Map };

  MsgpackValue() = default;
  MsgpackValue(std::nullptr_t) {}
  template <typename T>
    requires std::same_as<T, bool>
  MsgpackValue(T value) : value_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  MsgpackValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        value_ = static_cast<std::int64_t>(value);
        return;
      }
    }
    value_ = static_cast<std::uint64_t>(value);
  }
  template <std::floating_point T>
  MsgpackValue(T value) : value_(static_cast<double>(value)) {}
  MsgpackValue(Bytes value) : value_(std::move(value)) {}
  MsgpackValue(ByteView value) : value_(Bytes(value.begin(), value.end())) {}
  MsgpackValue(std::string value) : value_(std::move(value)) {}
  MsgpackValue(std::string_view value) : value_(std::string(value)) {}
  MsgpackValue(const char* value) : value_(std::string(value)) {}
  MsgpackValue(Array value) : value_(std::move(value)) {}
  MsgpackValue(Map value) : value_(std::move(value)) {}

  Type type() const noexcept;
  bool is_nil() const noexcept { return type() == Type::Nil; }

  // Typed reads; each throws MsgpackError when the value has another type or does not fit.
  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  double as_float() const;  // a float, or an integer widened (Python mixes them freely)
  const Bytes& as_bin() const;
  const std::string& as_str() const;
  const Array& as_array() const;
  Array& as_array();
  const Map& as_map() const;
  Map& as_map();

  // The value under `key` in a map, or nullptr; throws MsgpackError if this is not a map.
  const MsgpackValue* find(const MsgpackValue& key) const;

  // Calls `visitor` with the held alternative: std::nullptr_t, bool, std::int64_t (negative
  // integers), std::uint64_t (the others), double, Bytes, std::string, Array or Map.
  template <typename Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), value_);
  }

  friend bool operator==(const MsgpackValue& a, const MsgpackValue& b) { return a.value_ == b.value_; }

 private:
  // Non-negative integers are always held as unsigned, negative ones as signed.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, Bytes, std::string, Array, Map> value_;
};

// Encodes as the reference's umsgpack.packb does: the smallest integer, str, array and map forms,
// bin8/16/32 for bytes, float64 for every float. Throws MsgpackError for text that is not UTF-8 or
// a length past 2^32 - 1.
Bytes pack(const MsgpackValue& value);
void pack_into(Bytes& out, const MsgpackValue& value);

// Decodes exactly one value filling all of `data`. Throws MsgpackError for truncated or trailing
// bytes, the reserved code 0xc1, extension types, str that is not UTF-8, maps with repeated or
// unhashable (map) keys, and nesting deeper than MSGPACK_MAX_DEPTH. Sizes are checked against the bytes
// actually present before anything is allocated.
MsgpackValue unpack(ByteView data);

// Decodes the value at the start of `data` and reports how many bytes it took; whatever follows is
// left alone, as umsgpack.unpackb ignores it.
struct MsgpackPrefix {
  MsgpackValue value;
  std::size_t size;
};
MsgpackPrefix unpack_prefix(ByteView data);

// Deeper than the reference's umsgpack can go (it hits Python's recursion limit near 330).
inline constexpr std::size_t MSGPACK_MAX_DEPTH = 512;

}  // namespace RNS
