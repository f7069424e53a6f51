/*
 * Checks URL both ways: to_string and to_bytes rebuild the text from whichever parts are set, and
 * parse_url splits a request target into those parts or throws InvalidValueError.
 */
#include "meshlark/http/url.h"

#include <gtest/gtest.h>

#include "meshlark/errors.h"

namespace meshlark {
namespace {

// A part set to an empty string still emits its separator, so path "/p" with empty query and
// fragment gives "/p?#", and port 0 prints as ":0"; an unset part emits nothing.
TEST(URL, TextFormJoinsThePresentParts) {
  const struct {
    URL url;
    std::string text;
  } cases[] = {
      {URL{}, ""},
      {URL{.host = "h", .path = "/", .query = "test=1", .fragment = "test"}, "h/?test=1#test"},
      {URL{.path = "/", .query = "test=1"}, "/?test=1"},
      {URL{.path = "/p", .query = "", .fragment = ""}, "/p?#"},
      {URL{.host = "h", .port = 0}, "h:0"},
      {URL{.schema = "http", .host = "h", .port = 80, .path = "/x", .userinfo = "u:p"},
       "http://u:p@h:80/x"},
      {URL{.path = "nopath-slash"}, "nopath-slash"},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(url.to_string(), text);
    EXPECT_EQ(url.to_bytes(), to_bytes(text));
  }
  // Non-ASCII path bytes come out of to_bytes unchanged.
  EXPECT_EQ((URL{.path = "/caf\xc3\xa9"}).to_bytes(), to_bytes("/caf\xc3\xa9"));
}

// A '#' ends the query, so "f?not-query" stays in the fragment; a trailing '?' gives a present but
// empty query.
TEST(ParseUrl, SplitsOriginAbsoluteAndAsteriskForms) {
  const struct {
    std::string_view target;
    URL url;
  } cases[] = {
      {"/", URL{.path = "/"}},
      {"/?test=1#test", URL{.path = "/", .query = "test=1", .fragment = "test"}},
      {"/a/b?", URL{.path = "/a/b", .query = ""}},
      {"/a#f?not-query", URL{.path = "/a", .fragment = "f?not-query"}},
      {"*", URL{.path = "*"}},
      {"http://example.org", URL{.schema = "http", .host = "example.org"}},
      {"http://u:pw@example.org:8080/p?q=1#f", URL{.schema = "http",
                                                   .host = "example.org",
                                                   .port = 8080,
                                                   .path = "/p",
                                                   .query = "q=1",
                                                   .fragment = "f",
                                                   .userinfo = "u:pw"}},
      {"https://[::1]:443/", URL{.schema = "https", .host = "[::1]", .port = 443, .path = "/"}},
      {"s+v.1://h?q", URL{.schema = "s+v.1", .host = "h", .query = "q"}},
  };
  for (const auto& [target, url] : cases) {
    EXPECT_EQ(parse_url(target), url) << target;
  }
}

// Covers an empty target, the authority form, a relative path, an empty host, a bad or
// out-of-range port, a broken IPv6 bracket, a space or DEL, and a digit-led schema.
TEST(ParseUrl, RejectsMalformedTargets) {
  for (std::string_view target :
       {"", "example.org:443", "relative/path", "http://", "http://:80/", "http://h:port/",
        "http://h:65536/", "http://h:-1/", "http://[::1/", "http://[::1]x/", "/a b", "/a\x7f",
        "1http://h/"}) {
    EXPECT_THROW(parse_url(target), InvalidValueError) << target;
  }
}

}  // namespace
}  // namespace meshlark
