// Config syntax as the reference's ConfigObj reads it. The expected structures below were checked
// against the reference's configobj (RNS.vendor.configobj.ConfigObj).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "rns/config.h"

namespace {

using RNS::Config;
using RNS::ConfigError;
using RNS::ConfigSection;

// key='text'; key=[a|b]; [name]{...} in file order.
std::string render(const ConfigSection& section) {
  std::string out;
  for (const auto& key : section.keys()) {
    const auto* value = section.find_value(key);
    out += key + "=";
    if (value->is_list()) {
      out += "[";
      // Items are joined by | so that a comma inside an item, as in d=[a,b|c d], stays visible.
      for (std::size_t i = 0; i < value->items().size(); ++i) out += (i ? "|" : "") + value->items()[i];
      out += "]";
    } else {
      out += "'" + value->text() + "'";
    }
    out += ";";
  }
  // Child sections follow all keys, each wrapped in braces, so nesting shows as [s]{...[t]{...}}.
  for (const auto* child : section.sections()) out += "[" + child->name() + "]{" + render(*child) + "}";
  return out;
}

// The message of the ConfigError `action` throws, "line N: " first; "accepted" when it throws none.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConfigError& error) {
    // ConfigError's own message already begins with config line N, so the result reads line N:
    // config line N: ..., as the checks below expect.
    return "line " + std::to_string(error.line()) + ": " + error.what();
  }
  return "accepted";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct SyntaxCase {
  const char* what;
  const char* text;
  const char* expected;
};

TEST(ConfigParser, ReadsTheSyntax) {
  // In these cases a hash ends an unquoted value even without a blank before it (abc#def gives
  // abc), and a trailing comma adds no item. A lone comma gives an empty list, and quoted items
  // keep their commas. Triple quotes keep newlines and inner quotes, and a byte order mark and
  // CRLF line ends are dropped.
  const SyntaxCase cases[] = {
      {"sections nest by bracket count and a shallower header closes deeper ones",
       "top = 1\n[s]\n  b = two words\n  [[t]]\n    c = 3\n  [[u]]\n[v]\nd = 4",
       "top='1';[s]{b='two words';[t]{c='3';}[u]{}}[v]{d='4';}"},
      {"indentation is cosmetic", "[s]\nx=1\n[[t]]\ny=2\n        [w]\nz=3", "[s]{x='1';[t]{y='2';}}[w]{z='3';}"},
      {"blanks inside brackets and around names", "[ interfaces ]\n  [[ Default Interface ]]\n  type = AutoInterface",
       "[interfaces]{[Default Interface]{type='AutoInterface';}}"},
      {"full-line and trailing comments, a hash inside quotes",
       "# top\n[s] # c\n  a = 1 # trailing\n  b = \"x # y\" # c\n  c = abc#def\n  # d = 4",
       "[s]{a='1';b='x # y';c='abc';}"},
      {"quoted values keep inner blanks; quotes of the other kind are text",
       "a = \"  padded  \"\nb = 'single'\nc = \"it's\"\nd = \"\"\ne = don't", "a='  padded  ';b='single';c='it's';d='';e='don't';"},
      {"comma lists, a trailing comma and a lone comma",
       "a = x, y ,z\nb = one,\nc = ,\nd = \"a,b\", 'c d'\ne = x,y,", "a=[x|y|z];b=[one];c=[];d=[a,b|c d];e=[x|y];"},
      {"empty values", "a =\nb = # only a comment\nc = ''", "a='';b='';c='';"},
      {"triple-quoted values, on one line and over several",
       "a = \"\"\"line one\n  line \"two\"\n end\"\"\" # c\nb = '''x, y''' # c", "a='line one\n  line \"two\"\n end';b='x, y';"},
      {"quoted keys and section names", "\"my key\" = 1\n['My Section']\n'k' = v", "my key='1';[My Section]{k='v';}"},
      {"a UTF-8 byte order mark and CRLF line ends", "\xef\xbb\xbf[s]\r\na = 1\r\n\r\n", "[s]{a='1';}"},
      {"unquoted values keep inner quotes and brackets", "a = x\"y\"\nb = [not a section]", "a='x\"y\"';b='[not a section]';"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(Config::parse(c.text).root()), c.expected) << c.what;
  }
}

TEST(ConfigParser, KeepsRawTextAndLines) {
  auto config = Config::parse("[s]\n\n  a = \"x, y\" , z   # comment\n  b = '''one\ntwo'''\n");
  const auto* a = config.section("s")->find_value("a");
  ASSERT_NE(a, nullptr);
  // raw keeps the quotes and inner blanks but loses the trailing blanks and comment, and the comma
  // outside the quotes still makes a a list.
  EXPECT_EQ(a->raw(), "\"x, y\" , z");
  EXPECT_EQ(a->line(), 3);
  EXPECT_TRUE(a->is_list());
  const auto* b = config.section("s")->find_value("b");
  EXPECT_EQ(b->raw(), "'''one\ntwo'''");
  // A value spread over several lines reports the line it starts on.
  EXPECT_EQ(b->line(), 4);
}

struct ErrorCase {
  const char* text;
  int line;
  const char* message_part;
};

TEST(ConfigParser, RejectsMalformedFilesWithTheLine) {
  // Duplicates are refused for keys and section names alike, and a key and a section of the same
  // name in one scope also clash; a header more than one bracket deeper than its parent, or nested
  // with no parent, is refused.
  const ErrorCase cases[] = {
      {"[a]\n[[[b]]]", 2, "[[[b]]] skips a level: it follows [a]"},
      {"[[b]]\n", 1, "[[b]] has no enclosing section"},
      {"[[a]\n", 1, "opens with 2 bracket(s) but closes with 1"},
      {"[a]\nx\n", 2, "neither a [section] header nor key = value: \"x\""},
      {"[a]\n= 5\n", 2, "neither"},
      {"[]", 1, "neither"},
      {"[a]\nx = 1\n\nx = 2", 4, "duplicate key \"x\" in [a]"},
      {"[interfaces]\n  [[TCP]]\n  [[TCP]]", 3, "duplicate section name \"TCP\" in [interfaces]"},
      {"[a]\n[b]\n[a]", 3, "duplicate section name \"a\""},
      {"x = 1\n[x]", 2, "duplicate section name \"x\""},
      {"a = \"unterminated", 1, "cannot read the value of \"a\""},
      {"a = x, \"y", 1, "cannot read the value"},
      {"a = x,,y", 1, "cannot read the value"},
      {"a = '''never closed\nmore", 1, "never closed"},
      {"a = '''x''' y", 1, "text follows the closing"},
      {"ok = 1\nbad = \xff\n", 2, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of([&] { Config::parse(c.text); });
    const std::string line = std::to_string(c.line);
    // Every message starts with the line twice, once from error_of and once from ConfigError's own
    // text.
    EXPECT_TRUE(error.starts_with("line " + line + ": config line " + line + ": ")) << c.text << " -> " << error;
    EXPECT_TRUE(contains(error, c.message_part)) << error;
  }
  // Input that opens with bytes outside UTF-8 is refused as well.
  EXPECT_THROW(Config::parse("\xff\xfe[\0a\0]\0"), ConfigError);
}

TEST(ConfigParser, ConvertsBooleansExactlyAsConfigObj) {
  auto config = Config::parse(
      "[s]\n a = yes\n b = No\n c = TRUE\n d = false\n e = On\n f = off\n g = 1\n h = 0\n"
      " bad = maybe\n also_bad = y\n list = yes, no\n");
  const auto& s = *config.section("s");
  // Accepted words are yes/no, true/false, on/off and 1/0 in any case; y, other words, lists and
  // absent keys throw.
  for (const char* key : {"a", "c", "e", "g"}) EXPECT_TRUE(s.as_bool(key)) << key;
  for (const char* key : {"b", "d", "f", "h"}) EXPECT_FALSE(s.as_bool(key)) << key;
  for (const char* key : {"bad", "also_bad", "list", "missing"}) {
    EXPECT_TRUE(contains(error_of([&] { s.as_bool(key); }), "\"" + std::string(key) + "\" in [s]")) << key;
  }
  EXPECT_EQ(error_of([&] { s.as_bool("bad"); }),
            "line 10: config line 10: \"bad\" in [s] is \"maybe\", which is neither true nor false "
            "(use yes/no, true/false, on/off or 1/0)");
}

TEST(ConfigParser, ConvertsNumbersAsPythonDoes) {
  auto config = Config::parse(
      "[n]\n i1 = 42\n i2 = -7\n i3 = +3\n i4 = 1_000\n i5 = \" 8 \"\n i6 = 007\n"
      " bad1 = 1.5\n bad2 = 0x10\n bad3 = 1__0\n bad4 = _1\n bad5 = 9223372036854775808\n bad6 = 4 5\n"
      " f1 = 1e3\n f2 = .5\n f3 = 5.\n f4 = -Infinity\n f5 = nan\n f6 = 1_0.2_5\n f7 = 1e999\n"
      " fbad1 = 1e\n fbad2 = e5\n fbad3 = 1._5\n fbad4 = .\n");
  const auto& n = *config.section("n");
  // as_int takes a sign, underscores between digits, blanks inside quotes and leading zeros, as
  // Python's int() does.
  const std::pair<const char*, std::int64_t> ints[] = {{"i1", 42}, {"i2", -7}, {"i3", 3}, {"i4", 1000}, {"i5", 8}, {"i6", 7}};
  for (const auto& [key, value] : ints) EXPECT_EQ(n.as_int(key), value) << key;
  // Refused are decimals, hex, doubled or leading underscores, an inner blank, and
  // 9223372036854775808, one past the largest int64.
  for (const char* key : {"bad1", "bad2", "bad3", "bad4", "bad5", "bad6"}) EXPECT_THROW(n.as_int(key), ConfigError) << key;
  // as_float also reads the integer key i4, and 1e999 overflows to infinity instead of failing.
  const std::pair<const char*, double> floats[] = {{"f1", 1000.0}, {"f2", 0.5}, {"f3", 5.0}, {"i4", 1000.0},
                                                   {"f4", -INFINITY}, {"f6", 10.25}, {"f7", INFINITY}};
  for (const auto& [key, value] : floats) EXPECT_EQ(n.as_float(key), value) << key;
  EXPECT_TRUE(std::isnan(n.as_float("f5")));
  // An exponent without digits, a lone dot and an underscore beside the dot are refused, as is the
  // two-word value.
  for (const char* key : {"fbad1", "fbad2", "fbad3", "fbad4", "bad6"}) EXPECT_THROW(n.as_float(key), ConfigError) << key;
}

TEST(ConfigParser, ListsAndSingleValues) {
  auto config = Config::parse("[s]\n one = eth0\n many = eth0, wlan0\n");
  const auto& s = *config.section("s");
  // A single value reads as a one-item list, while as_string refuses a value that is a list.
  EXPECT_EQ(s.as_list("one"), std::vector<std::string>{"eth0"});
  EXPECT_EQ(s.as_list("many"), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(s.as_string("one"), "eth0");
  EXPECT_THROW(s.as_string("many"), ConfigError);
}

TEST(ConfigParser, InterpolatesLikeConfigObj) {
  auto config = Config::parse(
      "host = example.org\n"
      "[interfaces]\n"
      "  [[DEFAULT]]\n"
      "    port = 4242\n"
      "  [[Hub]]\n"
      "    target = %(host)s:%(port)s\n"
      "    literal = 100% sure, %(not closed\n"
      "    nested = <%(target)s>\n"
      "    missing = %(nowhere)s\n"
      "    loop = %(loop)s\n");
  // A %(name)s reference resolves from the same section (nested uses target), the parent's DEFAULT
  // section (port) or the top level (host), and inserted text is expanded again.
  const auto& hub = *config.section("interfaces")->find_section("Hub");
  // host from the top level, port from the DEFAULT section of the parent.
  EXPECT_EQ(hub.as_string("target"), "example.org:4242");
  // A % with no complete %(...)s stays as text, and the comma splits literal into two items.
  EXPECT_EQ(hub.as_list("literal"), (std::vector<std::string>{"100% sure", "%(not closed"}));
  EXPECT_EQ(hub.as_string("nested"), "<example.org:4242>");
  // text() returns the value as written, without interpolation.
  EXPECT_EQ(hub.find_value("target")->text(), "%(host)s:%(port)s");
  for (const char* key : {"missing", "loop"}) {
    // An unknown name and a value that refers to itself both throw, and the message gives the
    // section path from inner to outer.
    EXPECT_TRUE(contains(error_of([&] { hub.as_string(key); }), "\"" + std::string(key) + "\" in [[Hub]] in [interfaces]")) << key;
  }
}

}  // namespace
