// The static file handler: the rules it applies (paths, ranges, dates, types) and the answers a
// client gets from a server that uses it, above all that nothing outside its directory leaks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "meshlark/server/static_files.h"
#include "server/root_directory.h"
#include "server/static_file_rules.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using namespace meshlark::static_files_rules;

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The handler's answer to a GET, without a server around it: for loops of many requests.
struct DirectAnswer {
  int status = 0;
  std::string body;
};
DirectAnswer answer_directly(const meshlark::HandlerType& handler, const std::string& path) {
  meshlark::RequestIO request;
  request.write(meshlark::as_bytes("GET " + path + " HTTP/1.1\r\n\r\n"));
  meshlark::Response response(200);
  handler(request, response, {});
  DirectAnswer answer{response.status};
  if (const auto* bytes = std::get_if<meshlark::Bytes>(&response.body())) {
    answer.body = meshlark::as_text(*bytes);
  } else if (const auto* reader = std::get_if<std::shared_ptr<meshlark::Reader>>(&response.body())) {
    for (auto piece = (*reader)->read(65536); !piece.empty(); piece = (*reader)->read(65536)) {
      answer.body += meshlark::as_text(piece);
    }
  }
  return answer;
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
  // Never "//docs/", which a browser would read as the address of a host named docs.
  EXPECT_EQ(header(get("//docs"), "location"), "/docs/");
  EXPECT_EQ(header(get("///docs"), "location"), "/docs/");
  // Every answer carries the date.
  for (const char* path : {"/", "/docs", "/missing"}) {
    EXPECT_TRUE(parse_http_date(header(get(path), "date"))) << path;
  }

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
  const std::string tag = header(full, "etag");
  ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"') && tag.size() > 2) << tag;
  EXPECT_EQ(header(get("/docs/notes.txt"), "etag"), tag);  // strong: the same while the file is
  EXPECT_NE(header(get("/style.css"), "etag"), tag);
  const std::string future = format_http_date(std::time(nullptr) + 86400);

  const struct {
    meshlark::HeaderPairs headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{{"if-modified-since", modified}}, 304, "", ""},
      {{{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"if-modified-since", "yesterday"}}, 200, "0123456789", ""},
      // A day no calendar has, and a time still to come, say nothing about the client's copy.
      {{{"if-modified-since", "Sat, 31 Feb 2099 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"if-modified-since", future}}, 200, "0123456789", ""},
      {{{"if-none-match", tag}}, 304, "", ""},
      {{{"if-none-match", "\"other\", W/" + tag}}, 304, "", ""},
      {{{"if-none-match", "*"}}, 304, "", ""},
      // If-None-Match, when sent, decides alone.
      {{{"if-none-match", "\"other\""}, {"if-modified-since", modified}}, 200, "0123456789", ""},
      {{{"range", "bytes=2-5"}, {"if-range", tag}}, 206, "2345", "bytes 2-5/10"},
      {{{"range", "bytes=2-5"}, {"if-range", "\"other\""}}, 200, "0123456789", ""},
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

// A site that lists directories shows their entries, escaped, once the slash is there; one
// that does not (the default) answers 404 where no index.html is.
TEST_F(StaticSite, DirectoryListingIsOptIn) {
  const std::string odd = "<b>&\"'.txt";
  write_file(site / "plain" / odd, "x");
  write_file(site / "plain" / "a b.txt", "x");
  fs::create_directories(site / "plain" / "sub");
  const auto listing = meshlark::static_files(site, {.list_directories = true});
  const auto quiet = meshlark::static_files(site);

  EXPECT_EQ(answer_directly(quiet, "/plain/").status, 404);
  EXPECT_EQ(answer_directly(listing, "/plain").status, 301);
  const DirectAnswer page = answer_directly(listing, "/plain/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"%3Cb%3E%26%22%27.txt\">&lt;b&gt;&amp;&quot;&#39;.txt</a>"), std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find(odd), std::string::npos);
  // An index still wins; the listing never leads outside.
  EXPECT_EQ(answer_directly(listing, "/docs/").body, "docs");
  EXPECT_EQ(answer_directly(listing, "/dir-out/").status, 403);
}

// A FIFO (or device) in the directory is never opened in a way that waits for a writer, even
// one swapped in for a file between the lookup and the open (renameat2's exchange).
TEST_F(StaticSite, SpecialFilesAreNotServedAndHoldNoThread) {
  write_file(site / "page.txt", "page");
  ASSERT_EQ(::mkfifo((site / "pipe.txt").c_str(), 0600), 0);
  const auto handler = meshlark::static_files(site);
  std::atomic<bool> stop{false};
  std::thread swapping([&] {
    while (!stop) ::renameat2(AT_FDCWD, (site / "page.txt").c_str(), AT_FDCWD, (site / "pipe.txt").c_str(), RENAME_EXCHANGE);
  });
  auto requests = std::async(std::launch::async, [&] {
    std::map<int, int> statuses;
    for (int i = 0; i < 500; ++i) {
      for (const char* path : {"/page.txt", "/pipe.txt"}) ++statuses[answer_directly(handler, path).status];
    }
    return statuses;
  });
  const bool finished = requests.wait_for(10s) == std::future_status::ready;
  stop = true;
  swapping.join();
  // A request held in open() is let go by a writer, so the test can end.
  while (requests.wait_for(50ms) != std::future_status::ready) {
    for (const char* name : {"page.txt", "pipe.txt"}) ::close(::open((site / name).c_str(), O_WRONLY | O_NONBLOCK));
  }
  ASSERT_TRUE(finished);
  const auto statuses = requests.get();
  EXPECT_GT(statuses.at(200), 0);
  EXPECT_GT(statuses.at(404), 0);
  EXPECT_EQ(statuses.size(), 2u);
}

// A directory swapped with a link to outside while requests run (renameat2's exchange): the
// name is never resolved twice, so no answer comes from outside.
TEST_F(StaticSite, SwappingInALinkWhileRequestsRunLeadsNowhereOutside) {
  write_file(site / "swap" / "page.txt", "inside");
  write_file(base / "outside" / "page.txt", "secret");
  fs::create_symlink(base / "outside", site / "swap-link");
  const auto handler = meshlark::static_files(site);
  std::atomic<bool> stop{false};
  std::thread swapping([&] {
    while (!stop) ::renameat2(AT_FDCWD, (site / "swap").c_str(), AT_FDCWD, (site / "swap-link").c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  int outside = 0;
  int refused = 0;  // the name was the link to outside at that moment
  int asked = 0;
  // Until the name was seen both ways: on a loaded machine many requests may run between two swaps.
  while (asked < 1000 || ((inside == 0 || refused == 0) && asked < 100000)) {
    ++asked;
    const DirectAnswer answer = answer_directly(handler, "/swap/page.txt");
    inside += answer.status == 200 && answer.body == "inside" ? 1 : 0;
    outside += answer.body.find("secret") != std::string::npos ? 1 : 0;
    refused += answer.status == 403 ? 1 : 0;
  }
  stop = true;
  swapping.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
  // Each answer is one of the two things the name was: never a 404 from a half-seen swap.
  EXPECT_EQ(inside + refused, asked);
}

// The lookup itself, by the kernel and by the walk that stands in where the kernel cannot: the
// same verdict for every way out, and everything inside reached.
TEST(RootDirectory, KernelAndWalkAgree) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(dir / "secret.txt", "secret");
  write_file(root / "a" / "file.txt", "file");
  fs::create_symlink("a/file.txt", root / "relative-in");
  fs::create_symlink(root / "a" / "file.txt", root / "absolute-in");
  fs::create_symlink(root / "a", root / "absolute-dir-in");
  fs::create_symlink("../file.txt", root / "a" / "up-in");  // leads to root/file.txt: missing
  fs::create_symlink("../a/file.txt", root / "a" / "up-and-back");
  fs::create_symlink("../secret.txt", root / "relative-out");
  fs::create_symlink(dir / "secret.txt", root / "absolute-out");
  fs::create_symlink("..", root / "a" / "parent");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("loop", root / "loop");
  ::mkfifo((root / "pipe").c_str(), 0600);
  enum Verdict { file, directory, missing, outside };
  const struct {
    std::vector<std::string> names;
    Verdict verdict;
  } cases[] = {
      {{}, directory},
      {{"a"}, directory},
      {{"a", "file.txt"}, file},
      {{"relative-in"}, file},
      {{"absolute-in"}, file},
      {{"absolute-dir-in", "file.txt"}, file},
      {{"a", "up-in"}, missing},
      {{"a", "up-and-back"}, file},
      {{"a", "parent", "a", "file.txt"}, file},
      {{"a", "parent", "relative-out"}, outside},
      {{"up", "secret.txt"}, outside},
      {{"relative-out"}, outside},
      {{"absolute-out"}, outside},
      {{"a", "file.txt", "more"}, missing},
      {{"missing"}, missing},
      {{"loop"}, missing},
      {{"pipe"}, missing},
  };
  for (const auto resolution : {RootDirectory::Resolution::kernel_first, RootDirectory::Resolution::walk_only}) {
    const RootDirectory lookup(root, resolution);
    for (const auto& c : cases) {
      std::string shown;
      for (const auto& name : c.names) shown += "/" + name;
      SCOPED_TRACE(shown + (resolution == RootDirectory::Resolution::walk_only ? " (walk)" : " (kernel)"));
      const LookupResult found = lookup.open(c.names);
      Verdict verdict = missing;
      if (std::holds_alternative<LeadsOutside>(found)) verdict = outside;
      if (const auto* entry = std::get_if<OpenedEntry>(&found)) verdict = entry->is_directory() ? directory : file;
      EXPECT_EQ(verdict, c.verdict);
    }
  }
}

// The walk under a swap: each lookup sees the name as one of the two things it was, never a
// mixture (a link opened, then read by a name that is a directory again).
TEST(RootDirectory, WalkSeesEachSwapWhole) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "swap" / "page.txt", "inside");
  write_file(dir / "outside" / "page.txt", "secret");
  fs::create_symlink(dir / "outside", root / "swap-link");
  const RootDirectory lookup(root, RootDirectory::Resolution::walk_only);
  std::atomic<bool> stop{false};
  std::thread swapping([&] {
    while (!stop) ::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "swap-link").c_str(), RENAME_EXCHANGE);
  });
  int files = 0;
  int outside = 0;
  int asked = 0;
  // Until the name was seen both ways: on a loaded machine many lookups may run between two swaps.
  while (asked < 5000 || ((files == 0 || outside == 0) && asked < 100000)) {
    ++asked;
    const LookupResult found = lookup.open({"swap", "page.txt"});
    files += std::holds_alternative<OpenedEntry>(found) ? 1 : 0;
    outside += std::holds_alternative<LeadsOutside>(found) ? 1 : 0;
  }
  stop = true;
  swapping.join();
  EXPECT_GT(files, 0);
  EXPECT_GT(outside, 0);
  EXPECT_EQ(files + outside, asked);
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
  for (const char* impossible : {"Sat, 31 Feb 2024 08:49:37 GMT", "Thu, 31 Apr 2025 00:00:00 GMT",
                                 "Thu, 29 Feb 2023 00:00:00 GMT"}) {
    EXPECT_FALSE(parse_http_date(impossible)) << impossible;
  }
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800);

  const ContentTypes built_in;
  EXPECT_EQ(built_in.type_of("a/PICTURE.PNG"), "image/png");
  EXPECT_EQ(built_in.type_of("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(built_in.type_of("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(built_in.type_of("README"), "application/octet-stream");
  EXPECT_EQ(built_in.type_of("notes.spc"), "application/octet-stream");
}

// A mime.types file's entries come first; the built-in table fills in; text is UTF-8.
TEST(StaticFileRules, ContentTypesFromAMimeTypesFile) {
  TempDir dir;
  write_file(dir / "mime.types",
             "# type  extensions\n"
             "text/x-special\t\tspc SPX\n"
             "image/x-portable\tpng   # replaces the built-in one\n"
             "application/x-nothing\n"
             "\n");
  const ContentTypes types(dir / "mime.types");
  EXPECT_EQ(types.type_of("notes.spc"), "text/x-special; charset=utf-8");
  EXPECT_EQ(types.type_of("NOTES.spx"), "text/x-special; charset=utf-8");
  EXPECT_EQ(types.type_of("picture.png"), "image/x-portable");
  EXPECT_EQ(types.type_of("page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(types.type_of("unknown.zzz"), "application/octet-stream");
  // A file that cannot be read leaves the built-in table.
  EXPECT_EQ(ContentTypes(dir / "missing").type_of("page.html"), "text/html; charset=utf-8");
}
