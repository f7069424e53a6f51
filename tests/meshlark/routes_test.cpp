/*
 * Tests route patterns end to end: parsing "{name:type}" parameter specs, collecting a pattern's
 * parameters, matching paths segment by segment, and extracting typed, percent-decoded values into
 * a PathParams map. Extraction takes the spec list that _parse_path_params builds, so many tests
 * chain the two calls. Bad input surfaces as InvalidValueError with an exact message. Reading an
 * unknown name throws OutOfRangeError. A failed conversion nests the underlying cause inside the
 * error it throws.
 */
#include "meshlark/server/routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "meshlark/errors.h"

namespace meshlark {
namespace {

// Returns what an InvalidValueError says, or "(no error)" when the action returns normally; any
// other exception type escapes and fails the test, so a wrong error type is never taken for a
// wrong message.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidValueError& error) {
    return error.what();
  }
  return "(no error)";
}

// Surrounding blanks are dropped and a typeless name is trimmed ("{ id }" gives "id"), but once a
// colon is present the name keeps its blanks (" id "); empty names are accepted, and no type means
// Str.
TEST(Routes, ParseParamSpec) {
  const struct {
    std::string_view text;
    Param param;
  } accepted[] = {
      {"{id:int}", {"id", ParamType::Int}},       {"{user_id}", {"user_id", ParamType::Str}},
      {"  {id}", {"id", ParamType::Str}},         {"{ id }", {"id", ParamType::Str}},
      {"{ id : int }", {" id ", ParamType::Int}}, {"{x:float}", {"x", ParamType::Float}},
      {"{flag:bool}", {"flag", ParamType::Bool}}, {"{s:str}", {"s", ParamType::Str}},
      {"{:int}", {"", ParamType::Int}},           {"{}", {"", ParamType::Str}},
  };
  for (const auto& [text, param] : accepted) EXPECT_EQ(parse_param_spec(text), param) << text;

  // Type names are case sensitive and everything after the first colon counts as the type, so
  // "{a:b:c}" reports "b:c"; the specification message shows the text without its outer blanks.
  const struct {
    std::string_view text;
    std::string message;
  } rejected[] = {
      {"{id:INT}", "Unknown type: INT"},
      {"{id:}", "Unknown type: "},
      {"{a:b:c}", "Unknown type: b:c"},
      {"id", "Invalid parameter specification: id"},
      {" {id ", "Invalid parameter specification: {id"},
  };
  for (const auto& [text, message] : rejected) {
    EXPECT_EQ(message_of([&] { parse_param_spec(text); }), message);
  }
}

// Parameters come back in pattern order, and an unknown type from any segment aborts the whole
// parse with the spec parser's message.
TEST(Routes, ParsePathParams) {
  EXPECT_EQ(_parse_path_params("/users/{id:int}/posts/{post_id}"),
            (ParamSpec{{"id", ParamType::Int}, {"post_id", ParamType::Str}}));
  EXPECT_TRUE(_parse_path_params("/static/files").empty());
  // Although parse_param_spec accepts a leading blank, the segment " {x}" yields no parameter
  // here, so the segment test is stricter than the spec parser.
  EXPECT_TRUE(_parse_path_params("/f/{name}.txt/ {x}").empty());  // not whole-segment braces
  EXPECT_EQ(message_of([] { _parse_path_params("/a/{id:long}"); }), "Unknown type: long");
}

// Empty segments from doubled or trailing slashes are ignored, so "/" matches "" and
// "//users//123" matches; literal segments compare case-sensitively, a brace group matches any
// single segment, and an unclosed "{x" is plain text.
TEST(Routes, MatchPattern) {
  const struct {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  } cases[] = {
      {"/users/{id:int}", "/users/123", true},
      {"/users/{id:int}", "/users/123/", true},
      {"/users/{id:int}", "//users//123", true},
      {"/users/{id:int}", "/users/abc", true},  // types play no part in matching
      {"/users/{id:int}", "/users", false},
      {"/users/{id:int}", "/users/123/x", false},
      {"/users/{id}", "/people/1", false},
      {"/", "", true},
      {"/a/{x", "/a/{x", true},
      {"/a/{x", "/a/y", false},
      {"/a/B", "/a/b", false},
  };
  for (const auto& [pattern, path, matches] : cases) {
    EXPECT_EQ(match_pattern(pattern, path), matches) << pattern << " " << path;
  }
}

TEST(Routes, ExtractParamsConvertsByType) {
  // Building the specs from the pattern itself keeps names and types in step with the pattern's
  // segments.
  const auto extract = [](std::string_view pattern, std::string_view path) {
    return extract_params(pattern, path, _parse_path_params(pattern));
  };
  EXPECT_EQ(extract("/users/{id:int}/posts/{slug}", "/users/123/posts/hello"),
            (PathParams{{"id", std::int64_t{123}}, {"slug", std::string("hello")}}));
  // A repeated name keeps the value of its last segment: "/x/1/2" gives a = "2".
  EXPECT_EQ(extract("/x/{a}/{a}", "/x/1/2"), (PathParams{{"a", std::string("2")}}));
  EXPECT_EQ(extract("/f/{on:bool}", "/f/false"), (PathParams{{"on", true}}));

  // Accepted integers: an optional sign, underscores between digits, leading zeros and the full
  // int64 range; the rejected forms are listed in ExtractParamsFailsWithTheCauseNested.
  const struct {
    std::string_view segment;
    std::int64_t value;
  } integers[] = {{"+7", 7},
                  {"-7", -7},
                  {"1_000", 1000},
                  {"007", 7},
                  {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                  {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [segment, value] : integers) {
    const auto params = extract_params("/{n:int}", segment, {{"n", ParamType::Int}});
    EXPECT_EQ(params.at("n"), ParamValue(value)) << segment;
  }
  // Accepted floats: a leading or trailing dot, exponents in either case, underscores between
  // digits, infinity spellings, and out-of-range exponents that saturate (1e400 gives HUGE_VAL,
  // -1e-400 gives zero).
  const struct {
    std::string_view segment;
    double value;
  } floats[] = {{"1.5", 1.5},        {".5", 0.5},
                {"5.", 5.0},         {"1e3", 1000.0},
                {"-2E-2", -0.02},    {"1_0.2_5", 10.25},
                {"1e400", HUGE_VAL}, {"-1e-400", -0.0},
                {"inf", HUGE_VAL},   {"-Infinity", -HUGE_VAL}};
  for (const auto& [segment, value] : floats) {
    const auto params = extract_params("/{x:float}", segment, {{"x", ParamType::Float}});
    EXPECT_EQ(params.at("x"), ParamValue(value)) << segment;
  }
  // NaN never compares equal to itself, so it is checked with isnan rather than EXPECT_EQ.
  const auto nan = extract_params("/{x:float}", "NaN", {{"x", ParamType::Float}});
  EXPECT_TRUE(std::isnan(std::get<double>(nan.at("x"))));
}

// Browsers send a path's non-ASCII letters, blanks and reserved characters percent-encoded; a
// parameter holds what the user typed.
TEST(Routes, ParamsArePercentDecodedBeforeTheyConvert) {
  // Decoding happens per matched segment, so "%2F" puts a slash inside one value instead of
  // splitting it, "+" stays a plus, and conversion runs on decoded text ("%34%32" becomes 42);
  // malformed escapes stay as received while "%25" still decodes.
  const struct {
    std::string_view pattern;
    std::string_view path;
    PathParams params;
  } cases[] = {
      {"/hello/{name}", "/hello/J%C3%B6rg%20x", {{"name", std::string("J\xC3\xB6rg x")}}},
      {"/files/{name}", "/files/a%2Fb", {{"name", std::string("a/b")}}},
      {"/q/{text}", "/q/a+b%2bc", {{"text", std::string("a+b+c")}}},
      {"/n/{id:int}", "/n/%34%32", {{"id", std::int64_t{42}}}},
      {"/x/{v:float}", "/x/1%2E5", {{"v", 1.5}}},
      // Not an escape: kept as received.
      {"/raw/{v}", "/raw/100%25%zz%4", {{"v", std::string("100%%zz%4")}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(match_pattern(c.pattern, c.path)) << c.path;
    EXPECT_EQ(extract_params(c.pattern, c.path, _parse_path_params(c.pattern)), c.params) << c.path;
  }
  // The error reports the raw segment "%41", not its decoded form.
  EXPECT_EQ(message_of([] { (void)extract_params("/n/{id:int}", "/n/%41", {{"id", ParamType::Int}}); }),
            "Invalid value for parameter id: %41");
}

TEST(Routes, ParamsAreReadByNameAndType) {
  const std::string pattern = "/u/{id:int}/{name}/{ratio:float}/{on:bool}";
  const PathParams params = extract_params(pattern, "/u/42/ann/0.5/yes", _parse_path_params(pattern));
  EXPECT_EQ(params.get<std::int64_t>("id"), 42);
  EXPECT_EQ(params.get<std::string>("name"), "ann");
  EXPECT_EQ(params.get<double>("ratio"), 0.5);
  EXPECT_TRUE(params.get<bool>("on"));
  EXPECT_EQ(std::get<std::string>(params.at("name")), "ann");  // still a map of variants

  // Catches the shared base Error, because a type mismatch and an unknown name throw different
  // types, as the last two checks show.
  const auto failure = [](const std::function<void()>& read) -> std::string {
    try {
      read();
    } catch (const Error& error) {
      return error.what();
    }
    return "(no error)";
  };
  // For an unknown name the message lists the route's parameters sorted by name, not in pattern
  // order, or "none" for an empty map.
  const struct {
    std::function<void()> read;
    std::string message;
  } misreads[] = {
      {[&] { (void)params.get<std::int64_t>("name"); }, "Path parameter \"name\" is of type str, not int"},
      {[&] { (void)params.get<std::string>("id"); }, "Path parameter \"id\" is of type int, not str"},
      {[&] { (void)params.get<bool>("ratio"); }, "Path parameter \"ratio\" is of type float, not bool"},
      {[&] { (void)params.get<double>("on"); }, "Path parameter \"on\" is of type bool, not float"},
      {[&] { (void)params.get<std::string>("nam"); },
       "No path parameter \"nam\" (the route's parameters: id, name, on, ratio)"},
      {[] { (void)PathParams{}.get<std::int64_t>("id"); }, "No path parameter \"id\" (the route's parameters: none)"},
  };
  for (const auto& [read, message] : misreads) EXPECT_EQ(failure(read), message);
  EXPECT_THROW((void)params.get<std::int64_t>("name"), InvalidValueError);
  EXPECT_THROW((void)params.get<std::int64_t>("nam"), OutOfRangeError);
}

// Each rejected segment must throw InvalidValueError naming the raw text, with the conversion
// failure nested inside; rethrow_if_nested throwing proves that a cause is attached.
TEST(Routes, ExtractParamsFailsWithTheCauseNested) {
  const std::pair<ParamType, std::vector<std::string_view>> failures[] = {
      {ParamType::Int, {"abc", "0x10", "1.5", "1__0", "_1", "+", "9223372036854775808"}},
      {ParamType::Float, {"1,5", ".", "1e", "1_.5", "0x1p3", "infinit"}},
  };
  for (const auto& [type, segments] : failures) {
    for (const auto segment : segments) {
      try {
        // The pattern carries no type; the spec list passed as the third argument alone decides
        // the conversion.
        extract_params("/u/{id}", "/u/" + std::string(segment), {{"id", type}});
        ADD_FAILURE() << segment << " converted";
      } catch (const InvalidValueError& error) {
        EXPECT_EQ(error.what(), "Invalid value for parameter id: " + std::string(segment));
        EXPECT_THROW(std::rethrow_if_nested(error), std::exception) << segment;
      }
    }
  }
}

}  // namespace
}  // namespace meshlark
