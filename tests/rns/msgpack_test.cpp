// MessagePack against bytes the reference's umsgpack produced (RNS/vendor/umsgpack.py, packb).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rns/msgpack.h"
#include "support/vectors.h"

namespace {

using RNS::Bytes;
using RNS::from_hex;
using RNS::hexrep;
using RNS::MsgpackError;
using RNS::MsgpackValue;
using Array = MsgpackValue::Array;
using Map = MsgpackValue::Map;

// Fills bytes first, first+1, … with the cast wrapping past 255. range_bytes(32) gives 00 through
// 1f, as the ratchet case's hex shows.
Bytes range_bytes(std::size_t count, std::uint8_t first = 0) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

struct Case {
  MsgpackValue value;
  std::string hex;
};

// Each case is checked both ways: pack must give exactly the hex, and unpacking that hex must give
// an equal value. The integer cases sit on format boundaries. 127 is the largest positive fixint
// (7f), while 128 needs uint8 (cc80). -32 is the smallest negative fixint (e0), while -33 needs
// int8 (d0df). Every double, even 0.0, packs as float64 (cb).
TEST(Msgpack, MatchesTheReferenceBytes) {
  const Case cases[] = {
      {nullptr, "c0"},
      {true, "c3"},
      {false, "c2"},
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295u, "ceffffffff"},
      {4294967296ll, "cf0000000100000000"},
      {18446744073709551615ull, "cfffffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648ll, "d280000000"},
      {-2147483649ll, "d3ffffffff7fffffff"},
      {INT64_MIN, "d38000000000000000"},
      {1.5, "cb3ff8000000000000"},
      {0.0, "cb0000000000000000"},
      {-2.25, "cbc002000000000000"},
      {1e300, "cb7e37e43c8800759c"},
      {"", "a0"},
      {"a", "a161"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", "a9c3a9e282acf09d849e"},
      {std::string(31, 'x'), "bf78787878787878787878787878787878787878787878787878787878787878"},
      {Bytes{}, "c400"},
      {Bytes{0x00, 0xff}, "c40200ff"},
      {Array{}, "90"},
      {Array{1, Array{2, nullptr}}, "92019202c0"},
      {Map{}, "80"},
      {Map{{"a", 1}, {"b", Bytes{0x01}}}, "82a16101a162c40101"},
      // A received ratchet as stored under storage/ratchets/.
      {Map{{"ratchet", range_bytes(32)}, {"received", 1700000000.25}},
       "82a772617463686574c420000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fa87265636569766564cb41d954fc40100000"},
      // A known_destinations entry: [time, packet hash, public key, app data, last used].
      {Array{1700000000.5, Bytes(32), Bytes(64), nullptr, 0},
       "95cb41d954fc40200000c420" + std::string(64, '0') + "c440" + std::string(128, '0') + "c000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexrep(RNS::pack(c.value)), c.hex);
    EXPECT_EQ(RNS::unpack(from_hex(c.hex)), c.value) << c.hex;
  }
}

// header_hex is the first six packed bytes: type code, length field, then the start of the
// content. total is header plus content. For example, 256 'x' gives da 0100 plus 256 bytes, which
// is 259. ints(16) gives dc 0010 plus 16 one-byte zeros, which is 19.
TEST(Msgpack, UsesTheSmallestLengthForms) {
  struct Sized {
    MsgpackValue value;
    const char* header_hex;
    std::size_t total;
  };
  // Zeros pack to one byte each, so the content length equals the member count.
  auto ints = [](std::size_t n) { return Array(n, MsgpackValue(0)); };
  // Keys 0 to n-1 are distinct and each key and value packs to one byte. map_of(15) is therefore
  // 8f plus 30 bytes, which is 31.
  auto map_of = [](std::size_t n) {
    Map map;
    for (std::size_t i = 0; i < n; ++i) map.emplace_back(i, 0);
    return map;
  };
  const Sized cases[] = {
      {std::string(32, 'x'), "d92078787878", 34},     {std::string(255, 'x'), "d9ff78787878", 257},
      {std::string(256, 'x'), "da0100787878", 259},   {std::string(65535, 'x'), "daffff787878", 65538},
      {std::string(65536, 'x'), "db0001000078", 65541}, {Bytes(255, 'y'), "c4ff79797979", 257},
      {Bytes(256, 'y'), "c50100797979", 259},         {Bytes(65535, 'y'), "c5ffff797979", 65538},
      {Bytes(65536, 'y'), "c60001000079", 65541},     {ints(15), "9f0000000000", 16},
      {ints(16), "dc0010000000", 19},                 {ints(65535), "dcffff000000", 65538},
      {ints(65536), "dd0001000000", 65541},           {map_of(15), "8f0000010002", 31},
      {map_of(16), "de0010000001", 35},
  };
  for (const auto& c : cases) {
    Bytes packed = RNS::pack(c.value);
    // Every case packs to at least six bytes, so first(6) stays in range.
    EXPECT_EQ(hexrep(RNS::ByteView(packed).first(6)), c.header_hex);
    EXPECT_EQ(packed.size(), c.total) << c.header_hex;
    EXPECT_EQ(RNS::unpack(packed), c.value) << c.header_hex;
  }
}

// The request is the array [timestamp, path hash, data], checked in both directions. The response,
// [request id, response data], is only checked as packed.
TEST(Msgpack, ReadsTheLinkRequestAndResponseVectors) {
  const auto& request = testing_support::case_named("link.json", "link_request");
  MsgpackValue expected_request =
      Array{request["timestamp"].get<double>(), testing_support::hex_field(request, "path_hash_hex"),
            testing_support::hex_field(request, "data_hex")};
  EXPECT_EQ(RNS::pack(expected_request), testing_support::hex_field(request, "packed_request_hex"));
  EXPECT_EQ(RNS::unpack(testing_support::hex_field(request, "packed_request_hex")), expected_request);

  const auto& response = testing_support::case_named("link.json", "link_response");
  MsgpackValue expected_response =
      Array{testing_support::hex_field(response, "request_id_hex"), testing_support::hex_field(response, "response_data_hex")};
  EXPECT_EQ(RNS::pack(expected_response), testing_support::hex_field(response, "packed_response_hex"));
}

// unpack accepts encodings pack never produces, so these cases go one way only. Repacking would
// give the smallest form.
TEST(Msgpack, DecodesOtherEncodingsOfTheSameValues) {
  EXPECT_EQ(RNS::unpack(from_hex("ca3fc00000")), MsgpackValue(1.5));  // float32 widens to double
  EXPECT_EQ(RNS::unpack(from_hex("cd0001")), MsgpackValue(1));        // not the smallest form
  EXPECT_EQ(RNS::unpack(from_hex("d0ff")), MsgpackValue(-1));
  EXPECT_EQ(RNS::unpack(from_hex("d1007f")), MsgpackValue(127));
  EXPECT_EQ(RNS::unpack(from_hex("d900")), MsgpackValue(""));
  EXPECT_EQ(RNS::unpack(from_hex("dc0000")), MsgpackValue(Array{}));

  // unpack_prefix reports the value and how many bytes it consumed. Here it consumes 1 and leaves
  // the rest, whereas unpack refuses trailing bytes (the "c0c0" case below).
  auto prefix = RNS::unpack_prefix(from_hex("c0ff00"));  // umsgpack ignores what follows
  EXPECT_TRUE(prefix.value.is_nil());
  EXPECT_EQ(prefix.size, 1u);
}

// Each input must throw MsgpackError with text containing the paired message. The ddffffffff case
// shows a huge declared member count is compared against the bytes left.
TEST(Msgpack, RejectsMalformedInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "truncated"},
      {"cd01", "truncated"},
      {"a36162", "truncated"},
      {"c4ff00", "truncated"},
      {"93c0c0", "truncated"},
      {"ddffffffff", "4294967295 members declared, 0 bytes left"},  // no allocation for the claim
      {"dfffffffff00", "members declared"},
      {"dbffffffff", "truncated"},
      {"c0c0", "1 bytes follow"},
      {"c1", "reserved code 0xc1"},
      {"d40100", "extension type"},
      {"c70100ff", "extension type"},
      {"a2c328", "not valid UTF-8"},
      {"a3eda080", "not valid UTF-8"},  // a surrogate
      {"82a161c0a161c0", "repeated key in the map"},
      {"82c301c3c0", "repeated key in the map"},                // True == 1 as a Python dict key
      {"8201c0cb3ff0000000000000c0", "repeated key in the map"},  // 1 == 1.0
      {"8180c0", "a map cannot be a map key"},
      {"81918001", "a map cannot be a map key"},
  };
  for (const auto& [hex, message] : cases) {
    try {
      RNS::unpack(from_hex(hex));
      ADD_FAILURE() << "accepted " << hex;
    } catch (const MsgpackError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << hex << ": " << error.what();
    }
  }
  // NaN keys never equal each other, so they do not repeat.
  EXPECT_EQ(RNS::unpack(from_hex("82cb7ff8000000000000c0cb7ff8000000000000c0")).as_map().size(), 2u);
}

TEST(Msgpack, BoundsNesting) {
  // nested(d) is d one-element array headers (0x91) around a nil. So depth MSGPACK_MAX_DEPTH must
  // parse, and one more level, or a far deeper input, must throw.
  auto nested = [](std::size_t depth) {
    Bytes data(depth, 0x91);
    data.push_back(0xc0);
    return data;
  };
  EXPECT_NO_THROW(RNS::unpack(nested(RNS::MSGPACK_MAX_DEPTH)));
  EXPECT_THROW(RNS::unpack(nested(RNS::MSGPACK_MAX_DEPTH + 1)), MsgpackError);
  EXPECT_THROW(RNS::unpack(nested(100000)), MsgpackError);
}

// as_int refuses an unsigned value above the int64 range, and as_uint refuses negatives. as_float
// converts integers. find returns nullptr for a missing key and throws on a non-map. pack refuses
// a str that is not valid UTF-8.
TEST(Msgpack, TypedAccess) {
  MsgpackValue map = Map{{"n", -5}, {"u", 18446744073709551615ull}, {"f", 2.5}, {"s", "text"}};
  EXPECT_EQ(map.find("n")->as_int(), -5);
  EXPECT_EQ(map.find("u")->as_uint(), 18446744073709551615ull);
  EXPECT_THROW(map.find("u")->as_int(), MsgpackError);
  EXPECT_THROW(map.find("n")->as_uint(), MsgpackError);
  EXPECT_EQ(map.find("n")->as_float(), -5.0);
  EXPECT_EQ(map.find("f")->as_float(), 2.5);
  EXPECT_EQ(map.find("missing"), nullptr);
  EXPECT_EQ(map.find("s")->type(), MsgpackValue::Type::Str);
  try {
    map.find("s")->as_bin();
    ADD_FAILURE();
  } catch (const MsgpackError& error) {
    EXPECT_STREQ(error.what(), "msgpack: expected bin, found str");
  }
  EXPECT_THROW(MsgpackValue(1).find("x"), MsgpackError);
  EXPECT_EQ(MsgpackValue(7u), MsgpackValue(7ll));  // integers compare by value
  EXPECT_THROW(RNS::pack(MsgpackValue(std::string("\xff"))), MsgpackError);
}

}  // namespace
