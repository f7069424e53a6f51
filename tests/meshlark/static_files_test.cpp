// The static file handler: the rules it applies (paths, ranges, dates, types) and the answers a
// client gets from a server that uses it, above all that nothing outside its directory leaks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "meshlark/server/static_files.h"
#include "server/static_file_rules.h"
#include "support/http_stacks.h"

using namespace testing_support;
using namespace meshlark::static_files_rules;

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A site next to things it must never serve: a secret beside it, a sibling directory whose name
// starts like the site's, and links that lead out of it.
class StaticSite : public HttpOverMemory {
 protected:
  StaticSite() {
    write_file(base / "secret.txt", "secret");
    write_file(base / "site-private" / "key.txt", "private");
    write_file(site / "index.html", "<h1>home</h1>");
    write_file(site / "style.css", "body { color: teal }");
    write_file(site / "docs" / "index.html", "docs");
    write_file(site / "docs" / "notes.txt", "0123456789");
    fs::create_directories(site / "empty");
    fs::create_symlink("style.css", site / "link-in");
    fs::create_symlink("../secret.txt", site / "link-out");
    fs::create_symlink("..", site / "dir-out");
    fs::create_symlink(base / "secret.txt", site / "absolute-out");
    fs::create_symlink("../site-private/key.txt", site / "sibling-out");
    fs::create_symlink("../../secret.txt", site / "empty" / "index.html");
    make_server().set_default_handler(meshlark::static_files(site));
    start_server();
  }

  Reply get(std::string_view path, const meshlark::HeaderPairs& headers = {}, std::string_view method = "GET") {
    auto client = make_client();
    auto response = client->request(path, method, headers);
    Reply reply;
    reply.status = response->status();
    reply.headers = response->headers();
    if (method != "HEAD") reply.body = read_body(*response);
    return reply;
  }

  static std::string header(const Reply& reply, std::string_view name) {
    const auto* values = reply.headers.find(name);
    return values && !values->empty() ? values->front() : "";
  }

  TempDir dir;
  fs::path base = dir.path();
  fs::path site = dir.path() / "site";
};

}  // namespace

TEST_F(StaticSite, NothingOutsideTheDirectoryIsServed) {
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/../secret.txt", 403},
      {"/docs/../../secret.txt", 403},
      {"/%2e%2e/secret.txt", 403},
      {"/%2E%2e/secret.txt", 403},
      {"/docs/..%2f..%2fsecret.txt", 403},
      {"/..%2fsecret.txt", 403},
      {"/..%5csecret.txt", 403},
      {"/docs%2f..%2f..%2fsecret.txt", 403},
      {"/./style.css", 403},
      {"/style.css%00.txt", 403},
      {"/bad%zzescape", 403},
      {"http://elsewhere/../secret.txt", 403},
      {"//secret.txt", 404},
      {"/link-out", 403},
      {"/dir-out/secret.txt", 403},
      {"/absolute-out", 403},
      {"/sibling-out", 403},
      {"/empty/", 403},
      {"/missing.txt", 404},
      // What lies inside is served, however it is spelled or linked.
      {"/style.css", 200},
      {"/%73tyle.css", 200},
      {"/link-in", 200},
      {"/docs/", 200},
      {"//docs//notes.txt", 200},
  };
  for (const auto& [target, status] : cases) {
    const Reply reply = get(target);
    EXPECT_EQ(reply.status, status) << target;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("private"), std::string::npos) << target;
  }
}

TEST_F(StaticSite, FilesIndexesTypesAndMethods) {
  const Reply home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<h1>home</h1>");
  EXPECT_EQ(header(home, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(home, "content-length"), "13");

  EXPECT_EQ(header(get("/style.css"), "content-type"), "text/css; charset=utf-8");

  const Reply moved = get("/docs?page=2");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(header(moved, "location"), "/docs/?page=2");

  const Reply head = get("/docs/notes.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "content-length"), "10");

  const Reply post = get("/style.css", {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "allow"), "GET, HEAD");
}

TEST_F(StaticSite, ConditionalAndRangeRequests) {
  const Reply full = get("/docs/notes.txt");
  const std::string modified = header(full, "last-modified");
  ASSERT_TRUE(parse_http_date(modified)) << modified;
  EXPECT_EQ(header(full, "accept-ranges"), "bytes");

  const struct {
    meshlark::HeaderPairs headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{{"if-modified-since", modified}}, 304, "", ""},
      {{{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"if-modified-since", "yesterday"}}, 200, "0123456789", ""},
      {{{"range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {{{"range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"range", "bytes=10-"}}, 416, "Range Not Satisfiable", "bytes */10"},
      {{{"range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"range", "bytes=2-5"}, {"if-range", modified}}, 206, "2345", "bytes 2-5/10"},
      {{{"range", "bytes=2-5"}, {"if-range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "0123456789", ""},
  };
  for (const auto& [headers, status, body, content_range] : cases) {
    const Reply reply = get("/docs/notes.txt", headers);
    SCOPED_TRACE(headers.front().second);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(header(reply, "content-range"), content_range);
  }
}

TEST_F(StaticSite, LargeFileArrivesWhole) {
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  write_file(site / "large.bin", large);
  const Reply reply = get("/large.bin");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "content-type"), "application/octet-stream");
  EXPECT_TRUE(reply.body == large) << reply.body.size();
}

TEST(StaticFiles, RootMustBeADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_THROW(meshlark::static_files(dir / "file"), meshlark::InvalidValueError);
  EXPECT_THROW(meshlark::static_files(dir / "missing"), meshlark::InvalidValueError);
}

TEST(StaticFileRules, ParseRange) {
  const struct {
    const char* header;
    std::uint64_t size;
    RangeResult result;
  } cases[] = {
      {"bytes=0-0", 10, ByteRange{0, 1}},
      {"Bytes=3-4", 10, ByteRange{3, 2}},
      {"bytes = 3-4", 10, std::monostate{}},
      {"bytes=-20", 10, ByteRange{0, 10}},
      {"bytes=9-", 10, ByteRange{9, 1}},
      {"bytes=10-11", 10, Unsatisfiable{}},
      {"bytes=-0", 10, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=5-4", 10, std::monostate{}},
      {"bytes=a-b", 10, std::monostate{}},
      {"bytes=-", 10, std::monostate{}},
      {"items=0-1", 10, std::monostate{}},
      {"bytes=0-1, 3-4", 10, std::monostate{}},
      {"bytes=99999999999999999999-", 10, std::monostate{}},
  };
  for (const auto& [header, size, result] : cases) {
    EXPECT_EQ(parse_range(header, size), result) << header;
  }
}

TEST(StaticFileRules, HttpDatesAndContentTypes) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:3x GMT", ""}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
  EXPECT_EQ(content_type_for("a/PICTURE.PNG"), "image/png");
  EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
}
