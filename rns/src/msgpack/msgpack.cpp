// MessagePack as the reference's umsgpack (RNS/vendor/umsgpack.py) writes and reads it.

#include "rns/msgpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "text/utf8.h"

namespace RNS {

namespace {

// Containers grow as their members arrive; the declared count only primes the first block, so a
// short input that claims a huge count allocates little.
constexpr std::size_t kMaxInitialReserve = 256;

template <typename T>
void put_big_endian(Bytes& out, T value) {
  // Writes the most significant byte first: for a uint16_t 0x012c, the shift runs 16 then 8 and
  // emits 0x01 then 0x2c.
  for (std::size_t shift = sizeof(T) * 8; shift > 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> (shift - 8)));
}

// A header byte (or `code` followed by a length) for a str, bin, array or map of `length`.
void put_length(Bytes& out, std::size_t length, std::uint8_t code8, std::uint8_t code16, std::uint8_t code32) {
  // A code8 of 0 means the type has no 8-bit length form, as for arrays and maps. A length such as
  // 20 then skips to the 16-bit form: 0xdc 0x00 0x14.
  if (length < 0x100 && code8 != 0) {
    out.push_back(code8);
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 0x10000) {
    out.push_back(code16);
    put_big_endian(out, static_cast<std::uint16_t>(length));
  } else if (length <= std::numeric_limits<std::uint32_t>::max()) {
    out.push_back(code32);
    put_big_endian(out, static_cast<std::uint32_t>(length));
  } else {
    throw MsgpackError("msgpack: " + std::to_string(length) + " is too long to encode");
  }
}

void pack_unsigned(Bytes& out, std::uint64_t value) {
  // Uses the smallest form that fits: 5 becomes the single byte 0x05, 200 becomes 0xcc 0xc8, and
  // 300 becomes 0xcd 0x01 0x2c.
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 0x100) {
    out.push_back(0xcc);
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 0x10000) {
    out.push_back(0xcd);
    put_big_endian(out, static_cast<std::uint16_t>(value));
  } else if (value < 0x100000000) {
    out.push_back(0xce);
    put_big_endian(out, static_cast<std::uint32_t>(value));
  } else {
    out.push_back(0xcf);
    put_big_endian(out, value);
  }
}

void pack_signed(Bytes& out, std::int64_t value) {
  // From -32 to -1 the two's-complement byte is itself a negative fixint, so -5 is the single byte
  // 0xfb; lower values take the smallest signed form whose minimum they reach.
  if (value >= -32) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value >= std::numeric_limits<std::int8_t>::min()) {
    out.push_back(0xd0);
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value >= std::numeric_limits<std::int16_t>::min()) {
    out.push_back(0xd1);
    put_big_endian(out, static_cast<std::uint16_t>(value));
  } else if (value >= std::numeric_limits<std::int32_t>::min()) {
    out.push_back(0xd2);
    put_big_endian(out, static_cast<std::uint32_t>(value));
  } else {
    out.push_back(0xd3);
    put_big_endian(out, static_cast<std::uint64_t>(value));
  }
}

struct Packer {
  Bytes& out;

  void operator()(std::nullptr_t) const { out.push_back(0xc0); }
  void operator()(bool value) const { out.push_back(value ? 0xc3 : 0xc2); }
  void operator()(std::uint64_t value) const { pack_unsigned(out, value); }
  void operator()(std::int64_t value) const { pack_signed(out, value); }
  // Doubles are always written as 64-bit floats (0xcb), never narrowed to 32 bits, so they read
  // back exactly.
  void operator()(double value) const {
    out.push_back(0xcb);
    put_big_endian(out, std::bit_cast<std::uint64_t>(value));
  }
  void operator()(const Bytes& value) const {
    put_length(out, value.size(), 0xc4, 0xc5, 0xc6);
    append(out, value);
  }
  void operator()(const std::string& value) const {
    // Invalid UTF-8 is refused on writing as well as on reading, so every str this code packs will
    // unpack again.
    if (!utf8::is_valid(value)) throw MsgpackError("msgpack: str value is not valid UTF-8");
    if (value.size() < 32) {
      out.push_back(static_cast<std::uint8_t>(0xa0 | value.size()));
    } else {
      put_length(out, value.size(), 0xd9, 0xda, 0xdb);
    }
    append(out, as_bytes(value));
  }
  void operator()(const MsgpackValue::Array& value) const {
    // Arrays and maps below 16 members fit their count in the header byte; larger ones use the 16-
    // or 32-bit forms, since put_length gets no 8-bit code.
    if (value.size() < 16) {
      out.push_back(static_cast<std::uint8_t>(0x90 | value.size()));
    } else {
      put_length(out, value.size(), 0, 0xdc, 0xdd);
    }
    for (const auto& member : value) pack_into(out, member);
  }
  void operator()(const MsgpackValue::Map& value) const {
    if (value.size() < 16) {
      out.push_back(static_cast<std::uint8_t>(0x80 | value.size()));
    } else {
      put_length(out, value.size(), 0, 0xde, 0xdf);
    }
    for (const auto& [key, member] : value) {
      pack_into(out, key);
      pack_into(out, member);
    }
  }
};

// What Python's dict sees of a key: values that compare equal there (True, 1 and 1.0) give the
// same text here. False for keys holding a NaN, which never equal anything.
struct KeyIdentity {
  std::string& out;

  // Each entry is a one-letter tag followed by 8 big-endian bytes, so identities of different
  // kinds cannot collide.
  void put(char tag, std::uint64_t bits) const {
    out.push_back(tag);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
  }
  bool put_bytes(char tag, std::string_view bytes) const {
    put(tag, bytes.size());
    out.append(bytes);
    return true;
  }

  bool operator()(std::nullptr_t) const { return put_bytes('n', {}); }
  // True and False become the integers 1 and 0, matching 1 and 0 as keys.
  bool operator()(bool value) const { return (*this)(static_cast<std::int64_t>(value)); }
  bool operator()(std::int64_t value) const {
    put('i', static_cast<std::uint64_t>(value));
    return true;
  }
  bool operator()(std::uint64_t value) const {
    // Unsigned values that fit in int64 share the 'i' tag with signed ones, so an unsigned 1 and a
    // signed 1 give the same identity.
    put(value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 'u' : 'i', value);
    return true;
  }
  bool operator()(double value) const {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(value)) return false;
    // A float with a fraction, or one outside the range of int64 and uint64 together, keeps its
    // bit pattern under 'f'. An integral float in range takes the integer path, so 2.0 and 2 share
    // one identity while 2.5 does not.
    if (value != std::trunc(value) || value < -kTwo63 || value >= 2 * kTwo63) {
      put('f', std::bit_cast<std::uint64_t>(value));
      return true;
    }
    if (value < kTwo63) return (*this)(static_cast<std::int64_t>(value));
    return (*this)(static_cast<std::uint64_t>(value));
  }
  bool operator()(const Bytes& value) const { return put_bytes('b', as_text(value)); }
  bool operator()(const std::string& value) const { return put_bytes('s', value); }
  bool operator()(const MsgpackValue::Array& value) const {
    put('a', value.size());
    // An array's identity is its length followed by each member's; one NaN member makes the whole
    // key non-comparable.
    return std::all_of(value.begin(), value.end(), [&](const MsgpackValue& member) { return member.visit(*this); });
  }
  bool operator()(const MsgpackValue::Map&) const { throw MsgpackError("msgpack: a map cannot be a map key"); }
};

bool contains_map(const MsgpackValue& value) {
  // Maps are looked for inside arrays as well, because KeyIdentity throws on reaching a map;
  // read_map rejects such keys first, giving a positioned error.
  if (value.type() == MsgpackValue::Type::Map) return true;
  if (value.type() != MsgpackValue::Type::Array) return false;
  return std::any_of(value.as_array().begin(), value.as_array().end(), contains_map);
}

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t position() const { return pos_; }

  // Each nested array or map adds one to depth, so input nested beyond MSGPACK_MAX_DEPTH fails
  // instead of exhausting the stack.
  MsgpackValue read(std::size_t depth) {
    if (depth > MSGPACK_MAX_DEPTH) fail("nesting deeper than " + std::to_string(MSGPACK_MAX_DEPTH) + " levels");
    const std::uint8_t code = take(1)[0];
    if (code <= 0x7f) return code;
    // Bytes 0xe0 to 0xff are negative fixints, so 0xfb reads as -5.
    if (code >= 0xe0) return static_cast<std::int8_t>(code);
    if (code <= 0x8f) return read_map(code & 0x0f, depth);
    if (code <= 0x9f) return read_array(code & 0x0f, depth);
    if (code <= 0xbf) return read_str(code & 0x1f);
    switch (code) {
      case 0xc0: return nullptr;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xc4: return read_bin(number<std::uint8_t>());
      case 0xc5: return read_bin(number<std::uint16_t>());
      case 0xc6: return read_bin(number<std::uint32_t>());
      // A 32-bit float is widened to double, so both float sizes read as Type::Float.
      case 0xca: return std::bit_cast<float>(number<std::uint32_t>());
      case 0xcb: return std::bit_cast<double>(number<std::uint64_t>());
      case 0xcc: return number<std::uint8_t>();
      case 0xcd: return number<std::uint16_t>();
      case 0xce: return number<std::uint32_t>();
      case 0xcf: return number<std::uint64_t>();
      case 0xd0: return static_cast<std::int8_t>(number<std::uint8_t>());
      case 0xd1: return static_cast<std::int16_t>(number<std::uint16_t>());
      case 0xd2: return static_cast<std::int32_t>(number<std::uint32_t>());
      case 0xd3: return static_cast<std::int64_t>(number<std::uint64_t>());
      case 0xd9: return read_str(number<std::uint8_t>());
      case 0xda: return read_str(number<std::uint16_t>());
      case 0xdb: return read_str(number<std::uint32_t>());
      case 0xdc: return read_array(number<std::uint16_t>(), depth);
      case 0xdd: return read_array(number<std::uint32_t>(), depth);
      case 0xde: return read_map(number<std::uint16_t>(), depth);
      case 0xdf: return read_map(number<std::uint32_t>(), depth);
      case 0xc1: fail("reserved code 0xc1");
      default: fail("extension type (code 0x" + hexrep(ByteView(&code, 1)) + ") is not supported");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw MsgpackError("msgpack: " + problem + " at byte " + std::to_string(pos_));
  }

  ByteView take(std::size_t count) {
    // Compares against the bytes left rather than computing pos_ + count, so a huge declared
    // length cannot overflow and slip past the check.
    if (count > data_.size() - pos_) {
      fail("truncated input: " + std::to_string(count) + " bytes needed, " + std::to_string(data_.size() - pos_) + " left");
    }
    ByteView out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

  template <typename T>
  T number() {
    ByteView bytes = take(sizeof(T));
    T value = 0;
    // Builds the value from big-endian bytes; the signed cases in read reinterpret it afterwards,
    // so 0xd0 0xfb gives -5.
    for (std::uint8_t byte : bytes) value = static_cast<T>(value << 8 | byte);
    return value;
  }

  // Every member takes at least one byte, so a count beyond the bytes left is truncation.
  void check_members(std::uint64_t count, std::uint64_t bytes_each) const {
    // A map passes 2 because each key and each value needs at least one byte. A map claiming 10
    // pairs with 15 bytes left fails here, before any allocation or reading.
    if (count > (data_.size() - pos_) / bytes_each) {
      fail("truncated input: " + std::to_string(count) + " members declared, " + std::to_string(data_.size() - pos_) + " bytes left");
    }
  }

  MsgpackValue read_bin(std::size_t length) {
    ByteView bytes = take(length);
    return Bytes(bytes.begin(), bytes.end());
  }

  MsgpackValue read_str(std::size_t length) {
    std::size_t start = pos_;
    std::string_view text = as_text(take(length));
    if (!utf8::is_valid(text)) {
      // The position is moved back to the start of the string so the error names where the bad str
      // begins.
      pos_ = start;
      fail("str value is not valid UTF-8");
    }
    return std::string(text);
  }

  MsgpackValue read_array(std::uint64_t count, std::size_t depth) {
    check_members(count, 1);
    MsgpackValue::Array array;
    array.reserve(std::min<std::uint64_t>(count, kMaxInitialReserve));
    for (std::uint64_t i = 0; i < count; ++i) array.push_back(read(depth + 1));
    return array;
  }

  // As umsgpack: a repeated key or a map used as a key is an error.
  MsgpackValue read_map(std::uint64_t count, std::size_t depth) {
    // Members are kept in a vector in wire order, so the map preserves the order of its entries.
    check_members(count, 2);
    const std::size_t start = pos_;
    MsgpackValue::Map map;
    map.reserve(std::min<std::uint64_t>(count, kMaxInitialReserve));
    std::vector<std::string> identities;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::size_t key_start = pos_;
      MsgpackValue key = read(depth + 1);
      // A map inside a key is rejected at the key's own position, before KeyIdentity would throw
      // an unpositioned error for it.
      if (contains_map(key)) {
        pos_ = key_start;
        fail("a map cannot be a map key");
      }
      std::string identity;
      // Keys that cannot be compared, which here means those holding a NaN, are kept in the map
      // but never counted as repeats.
      if (key.visit(KeyIdentity{identity})) identities.push_back(std::move(identity));
      MsgpackValue value = read(depth + 1);
      map.emplace_back(std::move(key), std::move(value));
    }
    // Sorting brings equal identities next to each other, so one adjacent_find detects any repeat.
    // The error then points to the start of the map, since the repeat was only found after all
    // keys were read.
    std::sort(identities.begin(), identities.end());
    if (std::adjacent_find(identities.begin(), identities.end()) != identities.end()) {
      pos_ = start;
      fail("repeated key in the map");
    }
    return map;
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

std::string_view type_name(MsgpackValue::Type type) {
  switch (type) {
    case MsgpackValue::Type::Nil: return "nil";
    case MsgpackValue::Type::Bool: return "bool";
    case MsgpackValue::Type::Int: return "int";
    case MsgpackValue::Type::Float: return "float";
    case MsgpackValue::Type::Bin: return "bin";
    case MsgpackValue::Type::Str: return "str";
    case MsgpackValue::Type::Array: return "array";
    case MsgpackValue::Type::Map: return "map";
  }
  return "?";
}

template <typename T, typename Variant>
auto& get_as(Variant& value, MsgpackValue::Type have, std::string_view wanted) {
  if (auto* held = std::get_if<T>(&value)) return *held;
  throw MsgpackError("msgpack: expected " + std::string(wanted) + ", found " + std::string(type_name(have)));
}

}  // namespace

MsgpackValue::Type MsgpackValue::type() const noexcept {
  // Indexed by value_.index(), so this table needs one Type for each alternative of value_, in
  // order; both integer alternatives report Int.
  static constexpr Type kTypes[] = {Type::Nil, Type::Bool, Type::Int, Type::Int, Type::Float,
                                    Type::Bin, Type::Str, Type::Array, Type::Map};
  return kTypes[value_.index()];
}

bool MsgpackValue::as_bool() const { return get_as<bool>(value_, type(), "bool"); }

std::int64_t MsgpackValue::as_int() const {
  // A signed integer is returned as is; an unsigned one above INT64_MAX, such as 2^63, cannot be
  // represented and throws.
  if (const auto* negative = std::get_if<std::int64_t>(&value_)) return *negative;
  std::uint64_t value = get_as<std::uint64_t>(value_, type(), "int");
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw MsgpackError("msgpack: " + std::to_string(value) + " does not fit a signed 64-bit integer");
  }
  return static_cast<std::int64_t>(value);
}

std::uint64_t MsgpackValue::as_uint() const {
  if (const auto* negative = std::get_if<std::int64_t>(&value_)) {
    throw MsgpackError("msgpack: " + std::to_string(*negative) + " is negative where an unsigned integer is needed");
  }
  return get_as<std::uint64_t>(value_, type(), "int");
}

double MsgpackValue::as_float() const {
  // Integers convert to double, so a request for a float accepts any number; integers above 2^53
  // may lose low bits.
  if (const auto* negative = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*negative);
  if (const auto* positive = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*positive);
  return get_as<double>(value_, type(), "float");
}

const Bytes& MsgpackValue::as_bin() const { return get_as<Bytes>(value_, type(), "bin"); }
const std::string& MsgpackValue::as_str() const { return get_as<std::string>(value_, type(), "str"); }
const MsgpackValue::Array& MsgpackValue::as_array() const { return get_as<Array>(value_, type(), "array"); }
MsgpackValue::Array& MsgpackValue::as_array() { return get_as<Array>(value_, type(), "array"); }
const MsgpackValue::Map& MsgpackValue::as_map() const { return get_as<Map>(value_, type(), "map"); }
MsgpackValue::Map& MsgpackValue::as_map() { return get_as<Map>(value_, type(), "map"); }

const MsgpackValue* MsgpackValue::find(const MsgpackValue& key) const {
  // Scans the entries in wire order and returns the first whose key compares equal, or nullptr; it
  // throws through as_map when the value is not a map.
  for (const auto& [candidate, value] : as_map()) {
    if (candidate == key) return &value;
  }
  return nullptr;
}

void pack_into(Bytes& out, const MsgpackValue& value) { value.visit(Packer{out}); }

Bytes pack(const MsgpackValue& value) {
  Bytes out;
  pack_into(out, value);
  return out;
}

MsgpackPrefix unpack_prefix(ByteView data) {
  Reader reader(data);
  MsgpackValue value = reader.read(0);
  // Returns the decoded value together with the number of bytes it used, so a caller can decode
  // values laid end to end.
  return {std::move(value), reader.position()};
}

MsgpackValue unpack(ByteView data) {
  auto [value, size] = unpack_prefix(data);
  // Input must hold exactly one value: 5 bytes whose value ends at byte 3 fail with "2 bytes
  // follow the value at byte 3".
  if (size != data.size()) {
    throw MsgpackError("msgpack: " + std::to_string(data.size() - size) + " bytes follow the value at byte " + std::to_string(size));
  }
  return std::move(value);
}

}  // namespace RNS
