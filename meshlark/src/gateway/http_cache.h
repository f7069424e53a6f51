#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/io/bytes.h"
#include "meshlark/errors.h"
#include "meshlark/http/header_map.h"
#include "meshlark/http/outgoing_message.h"

// The forward proxy's bounded on-disk cache of answers from Reticulum sites, so a page seen
// before costs the radio nothing while it is fresh, and one small exchange per resource (a
// conditional request answered 304) once it is stale. Shared answers only: anything private to
// a user (Cache-Control private or no-store, a request with Authorization, an answer that sets a
// cookie, an answer that varies with the request) is never stored.
namespace meshlark::gateway {

// A stored answer: its status line, headers and whole body, when it was stored and until when it
// may be used without asking the site (seconds since the epoch).
struct CachedAnswer {
  int status = 200;
  std::string reason;
  HeaderPairs headers;
  Bytes body;
  double stored_at = 0;
  double fresh_until = 0;

  [[nodiscard]] bool fresh(double now) const { return now < fresh_until; }
  // The value of a header, by name in any case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A cache file that is not one this cache wrote: damaged, cut short, or made by someone else.
class CacheFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The file form of an entry, without I/O: a version line, the key (so that a file is only ever
// read as the entry it was written for), the times, the status line, the headers and the body
// with its length. Decoding checks every part and throws CacheFileError.
Bytes encode_entry(std::string_view key, const CachedAnswer& answer);
CachedAnswer decode_entry(ReadableBuffer file, std::string_view key, std::size_t max_body);

// When a stored answer stops being fresh, from its headers (Cache-Control s-maxage or max-age,
// else Expires against Date, less any Age); `now` when it must be asked about before each use.
double fresh_until(const HeaderMap& response_headers, double now);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<double> parse_http_date(std::string_view text);
std::string format_http_date(double seconds);

// Whether a proxy request may be answered from the cache: a GET for a whole body, without
// credentials, that does not forbid it.
bool may_use_cache(std::string_view method, const HeaderMap& request_headers);
// Whether an answer to such a request may be stored.
bool may_store(const HeaderMap& request_headers, int status, const HeaderMap& response_headers);
// Whether the request itself asks for an answer checked with the site (a reload).
bool wants_revalidation(const HeaderMap& request_headers);

// The entries under one directory, at most `max_bytes` of files: the least recently used go
// first. An entry's file is named by the SHA-256 of its key, never by the key. A file that does
// not decode costs its entry alone: it is removed and reported on standard error. Thread-safe.
class HttpCache {
 public:
  struct Options {
    std::filesystem::path directory;
    std::uint64_t max_bytes = 0;
  };
  // Creates the directory (owner-only) when missing and indexes what it holds; RuntimeError
  // naming the directory when it cannot be used.
  explicit HttpCache(Options options);

  [[nodiscard]] std::optional<CachedAnswer> find(const std::string& key);
  // Stores (or replaces) an entry; one past a quarter of the cache is not stored.
  void store(const std::string& key, const CachedAnswer& answer);
  // A 304 for a stored answer: its headers replace the stored ones of the same names and its
  // freshness starts again. The renewed entry, or nothing when there was none.
  std::optional<CachedAnswer> renew(const std::string& key, const HeaderMap& not_modified, double now);
  void remove(const std::string& key);

  [[nodiscard]] std::uint64_t size_bytes() const;
  [[nodiscard]] std::size_t entry_count() const;
  [[nodiscard]] std::uint64_t max_entry_bytes() const { return _options.max_bytes / 4; }

 private:
  struct Indexed {
    std::uint64_t size = 0;
    std::uint64_t last_used = 0;
  };
  [[nodiscard]] std::filesystem::path _path(const std::string& name) const;
  void _drop(const std::string& name, const std::string& why);
  void _make_room(std::uint64_t size);

  const Options _options;
  mutable std::mutex _mutex;
  std::map<std::string, Indexed> _index;  // by file name
  std::uint64_t _total = 0;
  std::uint64_t _clock = 0;  // use order
};

}  // namespace meshlark::gateway
