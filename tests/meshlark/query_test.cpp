// Query strings as browsers and forms send them, read by name; percent-decoding as both the
// query reader and path parameters use it.
#include "meshlark/http/query.h"

#include <gtest/gtest.h>

namespace meshlark {
namespace {

// A percent sign followed by two hex digits becomes that byte, and any other percent sequence
// stays as text. A plus becomes a space only when plus_as_space is set.
TEST(PercentDecode, EscapesBecomeBytesAndAnythingElseStays) {
  const struct {
    std::string_view text;
    bool plus_as_space;
    std::string decoded;
  } cases[] = {
      {"J%C3%B6rg%20x", false, "J\xC3\xB6rg x"},
      {"a%2fb%2F", false, "a/b/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%%41", false, "%zz%A"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
}

TEST(QueryParams, ReadsNamesAndValuesInOrder) {
  // Plus is read as space, empty pairs are skipped, a name without '=' gets an empty value, and
  // only the first '=' splits a pair, as "x=1=2" shows.
  const QueryParams query("q=mesh+net&page=2&tag=a&tag=b%26c&flag&&empty=&%C3%A9t%C3%A9=%E2%9C%93&x=1=2");
  EXPECT_EQ(query.get("q"), "mesh net");
  EXPECT_EQ(query.get("page"), "2");
  EXPECT_EQ(query.get("tag"), "a");
  EXPECT_EQ(query.get_all("tag"), (std::vector<std::string>{"a", "b&c"}));
  EXPECT_EQ(query.get("flag"), "");
  EXPECT_EQ(query.get("empty"), "");
  EXPECT_EQ(query.get("\xC3\xA9t\xC3\xA9"), "\xE2\x9C\x93");
  EXPECT_EQ(query.get("x"), "1=2");
  EXPECT_EQ(query.get("missing"), std::nullopt);
  EXPECT_TRUE(query.get_all("missing").empty());
  EXPECT_TRUE(query.contains("flag"));
  // Each pair counts, repeated names included: q, page, tag twice, flag, empty, the encoded name,
  // and x make 8.
  EXPECT_EQ(query.size(), 8u);
  EXPECT_EQ(query.begin()->first, "q");

  EXPECT_TRUE(QueryParams("").empty());
  EXPECT_TRUE(QueryParams("&&").empty());
  EXPECT_TRUE(QueryParams(std::optional<std::string>()).empty());
  EXPECT_EQ(QueryParams(parse_url("/search?q=a%20b#top").query).get("q"), "a b");
}

}  // namespace
}  // namespace meshlark
