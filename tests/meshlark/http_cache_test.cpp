// The forward proxy's on-disk cache: freshness and storability rules, entry files (damaged or
// hostile ones cost their entry alone), the size bound, and revisits through the proxy that
// cost the site nothing while fresh and one conditional request once stale.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "gateway/http_cache.h"
#include "meshlark/gateway/forward_proxy.h"
#include "support/http_stacks.h"
#include "support/tcp_http_client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::HeaderMap;
using meshlark::gateway::CachedAnswer;
using meshlark::gateway::HttpCache;

namespace {

HeaderMap headers_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap headers;
  for (const auto& [name, value] : pairs) headers.add(name, value);
  return headers;
}

// Builds a 200 entry with an etag of "v1" and the given body; fresh_until defaults to 2e9, later
// than the fifth field's 1e9.
CachedAnswer answer(std::string body, double fresh_until = 2e9) {
  return CachedAnswer{200, "OK", {{"content-type", "text/plain"}, {"etag", "\"v1\""}},
                      meshlark::Bytes(body.begin(), body.end()), 1e9, fresh_until};
}

std::vector<std::filesystem::path> files_in(const TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) out.push_back(item.path());
  return out;
}

}  // namespace

// Each lifetime is fresh_until minus now. s-maxage takes the place of max-age (10, not 60), an age
// of 50 leaves 10 of a max-age of 60, and Expires counts from Date, 01:46:40 to 01:48:20 being 100
// s. A case with nothing usable, such as an Expires that does not parse, yields now itself.
TEST(HttpCacheRules, FreshnessComesFromTheAnswersHeaders) {
  const double now = 1'000'000'000;
  const struct {
    const char* name;
    HeaderMap headers;
    double lifetime;
  } cases[] = {
      {"max-age", headers_of({{"cache-control", "public, max-age=60"}}), 60},
      {"s-maxage wins", headers_of({{"cache-control", "max-age=60, s-maxage=10"}}), 10},
      {"age counts", headers_of({{"cache-control", "max-age=60"}, {"age", "50"}}), 10},
      {"expires against date", headers_of({{"date", "Sun, 09 Sep 2001 01:46:40 GMT"}, {"expires", "Sun, 09 Sep 2001 01:48:20 GMT"}}), 100},
      {"expires that does not parse", headers_of({{"expires", "0"}}), 0},
      {"no-cache", headers_of({{"cache-control", "no-cache, max-age=60"}}), 0},
      {"malformed max-age", headers_of({{"cache-control", "max-age=soon"}}), 0},
      {"nothing said", headers_of({{"etag", "\"x\""}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(meshlark::gateway::fresh_until(c.headers, now) - now, c.lifetime);
  }
  EXPECT_EQ(meshlark::gateway::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777.0);
  EXPECT_EQ(meshlark::gateway::format_http_date(784111777.0), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The older form with a full weekday and a two-digit year is refused rather than guessed at.
  EXPECT_FALSE(meshlark::gateway::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
}

// A 200 is kept when it has a lifetime or an etag to revalidate with, unless private, no-store,
// Set-Cookie or Vary on the answer, or Authorization or no-store on the request, rules it out.
TEST(HttpCacheRules, NothingPrivateIsStored) {
  const HeaderMap plain;
  const HeaderMap fresh = headers_of({{"cache-control", "max-age=60"}});
  const struct {
    const char* name;
    HeaderMap request;
    int status;
    HeaderMap response;
    bool stored;
  } cases[] = {
      {"fresh", plain, 200, fresh, true},
      {"validator only", plain, 200, headers_of({{"etag", "\"v\""}}), true},
      {"nothing to go by", plain, 200, headers_of({{"content-type", "text/html"}}), false},
      {"private", plain, 200, headers_of({{"cache-control", "private, max-age=60"}}), false},
      {"no-store", plain, 200, headers_of({{"cache-control", "no-store"}}), false},
      {"sets a cookie", plain, 200, headers_of({{"cache-control", "max-age=60"}, {"set-cookie", "a=b"}}), false},
      {"request with credentials", headers_of({{"authorization", "Basic eDp5"}}), 200, fresh, false},
      {"request says no-store", headers_of({{"cache-control", "no-store"}}), 200, fresh, false},
      {"varies", plain, 200, headers_of({{"cache-control", "max-age=60"}, {"vary", "accept-language"}}), false},
      {"not 200", plain, 404, fresh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meshlark::gateway::may_store(c.request, c.status, c.response), c.stored);
  }
  // A GET without credentials or a Range may be served from the cache; a POST may not.
  EXPECT_TRUE(meshlark::gateway::may_use_cache("GET", plain));
  EXPECT_FALSE(meshlark::gateway::may_use_cache("POST", plain));
  EXPECT_FALSE(meshlark::gateway::may_use_cache("GET", headers_of({{"authorization", "Bearer x"}})));
  EXPECT_FALSE(meshlark::gateway::may_use_cache("GET", headers_of({{"range", "bytes=0-15"}})));
  EXPECT_TRUE(meshlark::gateway::wants_revalidation(headers_of({{"cache-control", "no-cache"}})));
  EXPECT_TRUE(meshlark::gateway::wants_revalidation(headers_of({{"pragma", "no-cache"}})));
  EXPECT_FALSE(meshlark::gateway::wants_revalidation(plain));
}

TEST(HttpCacheFiles, EntriesSurviveARestartUnderHashedNames) {
  TempDir dir;
  // The key carries ../ segments, but each file is named by a 64-character hash of it, so nothing
  // in the key reaches the file system path.
  const std::string key = "GET http://site.rns/../../etc/passwd?a=b";
  {
    // This cache ends with the block, so the second one opens the same directory afresh and must
    // read the entry back from disk.
    HttpCache cache({dir.path() / "cache", 1 << 20});
    cache.store(key, answer("hello"));
  }
  HttpCache again({dir.path() / "cache", 1 << 20});
  auto found = again.find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, meshlark::to_bytes("hello"));
  EXPECT_EQ(found->header("ETag"), "\"v1\"");
  EXPECT_FALSE(again.find("GET http://site.rns/other"));
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "cache")) {
    EXPECT_EQ(file.path().filename().string().size(), 64u) << "named by the key's hash";
  }

  // renew takes a 304's headers and the time it came: the new etag replaces "v1", fresh_until
  // becomes 2e9 + 30 from max-age=30, and the stored body is kept.
  auto renewed = again.renew(key, headers_of({{"cache-control", "max-age=30"}, {"etag", "\"v2\""}}), 2e9);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->header("etag"), "\"v2\"");
  EXPECT_DOUBLE_EQ(renewed->fresh_until, 2e9 + 30);
  EXPECT_EQ(again.find(key)->body, meshlark::to_bytes("hello"));
}

TEST(HttpCacheFiles, ADamagedOrForeignFileCostsItsEntryAlone) {
  const std::string key = "GET http://site.rns/page";
  const meshlark::Bytes good = meshlark::gateway::encode_entry(key, answer("body"));
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  const std::string text(good.begin(), good.end());
  const struct {
    const char* name;
    meshlark::Bytes file;
  } cases[] = {
      {"empty", {}},
      {"cut short", meshlark::Bytes(good.begin(), good.end() - 2)},
      {"longer than its length", [&] { auto copy = good; copy.push_back('x'); return copy; }()},
      {"another version", changed(text.find('1'), '9')},
      {"another key", meshlark::gateway::encode_entry("GET http://site.rns/other", answer("body"))},
      {"bad status", changed(text.find("200"), 'x')},
      {"header without a colon", changed(text.find("content-type:") + 12, 'x')},
      {"garbage", meshlark::Bytes(300, 0xAB)},
  };
  // For each case two entries are stored and the page's file is overwritten with the case's bytes;
  // find must then reject it and delete the file while the neighbour stays readable. "another key"
  // is a valid entry for a different key under this key's name, so a file's contents must name the
  // key asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HttpCache cache({dir.path(), 1 << 20});
    cache.store(key, answer("body"));
    cache.store("GET http://site.rns/neighbour", answer("kept"));
    for (const auto& file : files_in(dir)) {
      std::ifstream in(file, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      // An encoded entry holds its key as text followed by a newline, which picks out the page's
      // file without knowing its hash.
      if (content.find("/page\n") == std::string::npos) continue;
      std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(c.file.data()),
                                                                     static_cast<std::streamsize>(c.file.size()));
    }
    EXPECT_FALSE(cache.find(key));
    EXPECT_EQ(files_in(dir).size(), 1u) << "the damaged file is gone";
    ASSERT_TRUE(cache.find("GET http://site.rns/neighbour"));
  }
  // Files that are not entries are left alone; writes that never finished are cleared away.
  TempDir dir;
  // Opening scans the directory: a foreign file is left alone, while a .tmp file under a
  // 64-character name, as an unfinished write would leave, is deleted and never counted.
  std::ofstream(dir.path() / "notes.txt") << "mine";
  std::ofstream(dir.path() / (std::string(64, 'a') + ".1.tmp")) << "half";
  HttpCache cache({dir.path(), 1 << 20});
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.txt"));
  EXPECT_EQ(files_in(dir).size(), 1u);
}

// Seven 600-byte bodies, 4200 bytes before any heads, cannot fit in 4000, so storing 4 to 6 evicts
// the least recently used. Finding 0 made it newer than 1, so 1 goes instead.
TEST(HttpCacheFiles, TheLeastRecentlyUsedGoFirst) {
  TempDir dir;
  HttpCache cache({dir.path(), 4000});
  const std::string body(600, 'x');
  for (int i = 0; i < 4; ++i) cache.store("GET http://s.rns/" + std::to_string(i), answer(body));
  ASSERT_TRUE(cache.find("GET http://s.rns/0"));  // used: now the most recent
  for (int i = 4; i < 7; ++i) cache.store("GET http://s.rns/" + std::to_string(i), answer(body));
  EXPECT_LE(cache.size_bytes(), 4000u);
  EXPECT_TRUE(cache.find("GET http://s.rns/0"));
  EXPECT_FALSE(cache.find("GET http://s.rns/1"));
  EXPECT_TRUE(cache.find("GET http://s.rns/6"));
  // A quarter of the bound is 1000 bytes, so this 1500-byte entry is refused and never found.
  cache.store("GET http://s.rns/huge", answer(std::string(1500, 'y')));  // past a quarter
  EXPECT_FALSE(cache.find("GET http://s.rns/huge"));
}

// ---------------------------------------------------------------------------------------------
// Through the proxy

namespace {

// Serves three pages that count their visits, and puts a forward proxy with an on-disk cache in
// front of them on the client's stack, reached over TCP.
class CachingProxy : public HttpOverMemory {
 protected:
  CachingProxy() {
    auto& http = make_server();
    using meshlark::PathParams;
    using meshlark::RequestIO;
    using meshlark::Response;
    http.add_handler("/fresh", [this](RequestIO&, Response& response, const PathParams&) {
      ++asked_fresh;
      response.set_header("cache-control", "max-age=300");
      response.body(meshlark::to_bytes("fresh page"));
    });
    // Sends etag "v1" with no-cache, so the proxy may store it but must ask each time; a matching
    // If-None-Match gets a bodiless 304, counted apart from full answers.
    http.add_handler("/checked", [this](RequestIO& request, Response& response, const PathParams&) {
      const HeaderMap headers = request.headers();
      const auto* given = headers.find("if-none-match");
      if (given != nullptr && given->front() == "\"v1\"") {
        ++asked_checked_304;
        response.status = 304;
        response.set_header("etag", "\"v1\"");
        return;
      }
      ++asked_checked_full;
      response.set_header("etag", "\"v1\"");
      response.set_header("cache-control", "no-cache");
      response.body(meshlark::to_bytes("checked page"));
    });
    // The max-age alone would let this be stored, so its counter shows private taking precedence.
    http.add_handler("/private", [this](RequestIO&, Response& response, const PathParams&) {
      ++asked_private;
      response.set_header("cache-control", "private, max-age=300");
      response.body(meshlark::to_bytes("yours alone"));
    });
    start_server();
    site = "http://" + *server->destination_hash() + ".rns";
    meshlark::gateway::ForwardProxyOptions options;
    options.listen_port = 0;
    options.identity_path = (home.dir() / "proxy-identity").string();
    options.connect_timeout = 10.0;
    options.stack = client_stack.reticulum.get();
    options.cache_directory = (home.dir() / "cache").string();
    options.cache_size = 1 << 20;
    proxy = std::make_unique<meshlark::gateway::ForwardProxy>(options);
    proxy->start();
  }

  TcpHttpConnection::Answer get(const std::string& path, const std::string& more = "") {
    const std::string host = site.substr(7);
    return exchange_over_tcp(proxy->port(), "GET " + site + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n");
  }

  std::string site;
  // Atomic because the handlers run on server threads while the test body reads the counts.
  std::atomic<int> asked_fresh{0}, asked_checked_full{0}, asked_checked_304{0}, asked_private{0};
  std::unique_ptr<meshlark::gateway::ForwardProxy> proxy;  // goes before the server and stacks
};

}  // namespace

// On the second visit /fresh is served by the proxy alone, /checked costs one conditional request
// whose 304 the proxy turns back into the stored 200 and body, and /private reaches the site
// again.
TEST_F(CachingProxy, RevisitsCostTheSiteLittle) {
  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    auto fresh = get("/fresh");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "fresh page");
    auto checked = get("/checked");
    EXPECT_EQ(checked.status, 200);
    EXPECT_EQ(checked.body, "checked page");
    auto mine = get("/private");
    EXPECT_EQ(mine.body, "yours alone");
  }
  EXPECT_EQ(asked_fresh.load(), 1) << "a fresh answer is served without the site";
  EXPECT_EQ(asked_checked_full.load(), 1);
  EXPECT_EQ(asked_checked_304.load(), 1) << "a stale answer costs one conditional request";
  EXPECT_EQ(asked_private.load(), 2) << "a private answer is never kept";

  // The browser's own conditional request is answered from the cache; a reload asks the site.
  auto unchanged = get("/fresh", "If-None-Match: \"nothing\"\r\n");
  EXPECT_EQ(unchanged.status, 200);
  get("/fresh", "Cache-Control: no-cache\r\n");
  EXPECT_EQ(asked_fresh.load(), 2);
  get("/fresh", "Authorization: Basic eDp5\r\n");
  EXPECT_EQ(asked_fresh.load(), 3) << "a request with credentials goes to the site";
}
