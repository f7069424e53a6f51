/*
 * Keeps a size-bounded directory of cached HTTP answers and holds the HTTP rules for when an
 * answer may be stored, reused or must be checked again. Each entry is encoded into a line-based
 * file form, named by a hash of its key, and decoded with every part checked. The constructor
 * indexes existing files in the order of their write times. `find`, `store`, `remove` and
 * `_make_room` share `_index`, `_total` and `_clock` under `_mutex`, with the least recently used
 * entry evicted first. `renew` is a `find` followed by a `store`, each taking the lock on its own.
 */
#include "gateway/http_cache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>

#include "meshlark/log_lines.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark::gateway {

namespace {

// The first line of every file; `decode_entry` rejects a file whose first line differs, so
// changing the file form means changing this line.
constexpr std::string_view kVersionLine = "meshlark-cache 1";
constexpr std::size_t kMaxHeaders = 200;
// A line longer than this throws in `FileLines::next` even when a newline follows later.
constexpr std::size_t kMaxLine = 16 * 1024;

std::string lower(std::string_view text) { return to_lower_ascii(text); }

// Strips only spaces and tabs; an all-blank text gives an empty string, so "  a b \t" becomes "a
// b" and " \t" becomes "".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The comma-separated directives of every Cache-Control value, lower-cased, "name" or "name=value".
std::vector<std::pair<std::string, std::string>> cache_directives(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* values = headers.find("cache-control");
  if (values == nullptr) return out;
  for (const auto& value : *values) {
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      // When no comma is left, `comma - start` is huge and `substr` clamps it to the end of the
      // value; empty items such as those from ",," or a trailing comma are skipped.
      const std::string item = trimmed(std::string_view(value).substr(start, comma - start));
      if (!item.empty()) {
        const auto equals = item.find('=');
        std::string name = lower(trimmed(std::string_view(item).substr(0, equals)));
        std::string argument = equals == std::string::npos ? "" : trimmed(std::string_view(item).substr(equals + 1));
        // Only surrounding quotes are removed; nothing inside them is unescaped.
        if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
          argument = argument.substr(1, argument.size() - 2);
        }
        out.emplace_back(std::move(name), std::move(argument));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

bool has_directive(const HeaderMap& headers, std::string_view name) {
  for (const auto& [directive, argument] : cache_directives(headers)) {
    if (directive == name) return true;
  }
  return false;
}

// The first directive with the name decides. Nothing is returned only when the name is absent:
// "max-age" without a value, or "max-age=-5", gives 0.
std::optional<double> seconds_directive(const HeaderMap& headers, std::string_view name) {
  for (const auto& [directive, argument] : cache_directives(headers)) {
    if (directive != name) continue;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
    // A malformed value makes the answer stale at once, as a cache must treat it.
    if (error != std::errc() || end != argument.data() + argument.size()) return 0.0;
    return static_cast<double>(value);
  }
  return std::nullopt;
}

// Only the first value counts when a name repeats.
std::optional<std::string> single(const HeaderMap& headers, std::string_view name) {
  const auto* values = headers.find(name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front();
}

// The constructor indexes only names that pass `is_entry_name`, so this name must stay 64
// lower-case hex characters or stored entries are ignored after a restart.
std::string file_name(const std::string& key) {
  const auto digest = reticulum::Identity::full_hash(as_bytes(key));
  return reticulum::hex(digest);
}

bool is_entry_name(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads lines off the front of a cache file, each bounded.
class FileLines {
 public:
  explicit FileLines(ReadableBuffer data) : _data(data) {}
  // Throws when no newline is left or the line is over `kMaxLine`; `what` names the missing part
  // in the message. The view points into the file bytes, so it lives only as long as they do.
  std::string_view next(const char* what) {
    const auto* begin = reinterpret_cast<const char*>(_data.data()) + _offset;
    const std::string_view rest(begin, _data.size() - _offset);
    const auto end = rest.find('\n');
    if (end == std::string_view::npos || end > kMaxLine) throw CacheFileError(std::string("cache file ends in its ") + what);
    _offset += end + 1;
    return rest.substr(0, end);
  }
  // Everything after the last line taken, which is the body.
  ReadableBuffer rest() const { return _data.subspan(_offset); }

 private:
  ReadableBuffer _data;
  std::size_t _offset = 0;
};

// The whole text must parse as a finite number, so "12 ", "nan" and "inf" all throw.
double number(std::string_view text, const char* what) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw CacheFileError(std::string("cache file has a bad ") + what);
  }
  return value;
}

bool clean_line_text(std::string_view text) {
  // The explicit length 3 puts the NUL into the set; a plain literal would end at it and test only
  // CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// A linear search with names compared in lower case; the first match wins.
std::optional<std::string> CachedAnswer::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [given, value] : headers) {
    if (lower(given) == wanted) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// File form

Bytes encode_entry(std::string_view key, const CachedAnswer& answer) {
  std::string head;
  head += kVersionLine;
  head += '\n';
  head += key;
  head += '\n';
  // `std::to_string` of a double writes six decimals, e.g. 12.5 as "12.500000", which `number`
  // reads back.
  head += std::to_string(answer.stored_at) + ' ' + std::to_string(answer.fresh_until) + '\n';
  // The reason may hold spaces; decoding takes everything after the fourth character, so the
  // status must be three digits.
  head += std::to_string(answer.status) + ' ' + answer.reason + '\n';
  head += std::to_string(answer.headers.size()) + '\n';
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + '\n';
  // The raw body follows with no newline after it, and decoding requires its size to equal this
  // line exactly.
  head += std::to_string(answer.body.size()) + '\n';
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), answer.body.begin(), answer.body.end());
  return out;
}

CachedAnswer decode_entry(ReadableBuffer file, std::string_view key, std::size_t max_body) {
  FileLines lines(file);
  if (lines.next("version") != kVersionLine) throw CacheFileError("not a cache file of this version");
  // The key inside the file must match the one asked for, so a file is never served as another
  // key's entry.
  if (lines.next("key") != key) throw CacheFileError("cache file holds another entry");
  CachedAnswer answer;
  const std::string_view times = lines.next("times");
  const auto space = times.find(' ');
  if (space == std::string_view::npos) throw CacheFileError("cache file has bad times");
  answer.stored_at = number(times.substr(0, space), "storing time");
  answer.fresh_until = number(times.substr(space + 1), "freshness");
  const std::string_view status_line = lines.next("status line");
  // At least "NNN " is needed: "200 " with an empty reason passes, while "200OK" throws.
  if (status_line.size() < 4 || status_line[3] != ' ') throw CacheFileError("cache file has a bad status line");
  answer.status = static_cast<int>(number(status_line.substr(0, 3), "status"));
  if (answer.status < 100 || answer.status > 599) throw CacheFileError("cache file has a bad status");
  answer.reason = std::string(status_line.substr(4));
  const double count = number(lines.next("header count"), "header count");
  // `number` accepts fractions, so the floor test rejects a count like 2.5; the count must be
  // whole and between 0 and `kMaxHeaders`.
  if (count < 0 || count > kMaxHeaders || count != std::floor(count)) throw CacheFileError("cache file has a bad header count");
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const std::string_view line = lines.next("headers");
    const auto colon = line.find(": ");
    // Splits at the first ": ", so a name must not contain ": ". `store` refuses such names, which
    // keeps the round trip exact, while a value may contain ": ".
    if (colon == std::string_view::npos || colon == 0 || !clean_line_text(line)) throw CacheFileError("cache file has a bad header");
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  const double length = number(lines.next("body length"), "body length");
  const ReadableBuffer body = lines.rest();
  // The body must be whole, within `max_body`, and exactly as long as declared. A 10-byte body
  // under a "10" line passes, and any extra trailing byte fails.
  if (length < 0 || length != std::floor(length) || length > static_cast<double>(max_body) ||
      static_cast<std::size_t>(length) != body.size()) {
    throw CacheFileError("cache file body does not match its length");
  }
  answer.body.assign(body.begin(), body.end());
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Freshness

std::optional<double> parse_http_date(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Fixed positions: the day at 5, the month at 8, the year at 12, then hour, minute and second at
  // 17, 20 and 23. The weekday letters are not checked, only the comma after them.
  if (text.size() != 29 || text[3] != ',' || text.substr(25) != " GMT") return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2), second = digits(23, 2);
  const auto month = std::find(std::begin(months), std::end(months), text.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == std::end(months) || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = static_cast<int>(month - std::begin(months));
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // `timegm` reads the fields as UTC, where `mktime` would use local time.
  return static_cast<double>(timegm(&parts));
}

// Drops any fraction of a second before formatting.
std::string format_http_date(double seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Example: "max-age=60" with "Age: 20" at now=1000 gives 1040. s-maxage wins over max-age, and
// both win over Expires.
double fresh_until(const HeaderMap& response_headers, double now) {
  if (has_directive(response_headers, "no-cache")) return now;
  std::optional<double> lifetime = seconds_directive(response_headers, "s-maxage");
  if (!lifetime) lifetime = seconds_directive(response_headers, "max-age");
  if (!lifetime) {
    if (const auto expires = single(response_headers, "expires")) {
      const auto when = parse_http_date(*expires);
      const auto date = single(response_headers, "date");
      const auto sent = date ? parse_http_date(*date) : std::nullopt;
      // An Expires that does not parse is in the past.
      lifetime = when ? std::max(0.0, *when - sent.value_or(now)) : 0.0;
    }
  }
  // `fresh` tests `now < fresh_until`, so returning `now` makes the answer stale at once.
  if (!lifetime) return now;  // no freshness given: asked about before each use
  double age = 0;
  if (const auto given = single(response_headers, "age")) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), value);
    // A malformed Age is ignored and counts as 0, unlike a malformed max-age, which makes the
    // answer stale.
    if (error == std::errc() && end == given->data() + given->size()) age = static_cast<double>(value);
  }
  return now + std::max(0.0, *lifetime - age);
}

bool may_use_cache(std::string_view method, const HeaderMap& request_headers) {
  // Part of a body, or a change made only if the site still holds a version, is the site's to answer.
  for (const char* name : {"authorization", "range", "if-range", "if-match", "if-unmodified-since"}) {
    if (request_headers.contains(name)) return false;
  }
  // Only GET qualifies, and a request carrying Cache-Control no-store bypasses the cache too.
  return method == "GET" && !has_directive(request_headers, "no-store");
}

bool wants_revalidation(const HeaderMap& request_headers) {
  if (has_directive(request_headers, "no-cache")) return true;
  const auto max_age = seconds_directive(request_headers, "max-age");
  if (max_age && *max_age == 0) return true;
  const auto* pragma = request_headers.find("pragma");
  return pragma != nullptr && std::any_of(pragma->begin(), pragma->end(), [](const std::string& value) {
           return lower(trimmed(value)) == "no-cache";
         });
}

bool may_store(const HeaderMap& request_headers, int status, const HeaderMap& response_headers) {
  // Only a 200 is kept.
  if (status != 200 || request_headers.contains("authorization") || response_headers.contains("set-cookie")) return false;
  if (response_headers.contains("vary")) return false;  // one stored answer per key: none that varies
  if (has_directive(response_headers, "no-store") || has_directive(response_headers, "private") ||
      has_directive(request_headers, "no-store")) {
    return false;
  }
  // Worth keeping only when it can be used fresh or checked cheaply.
  return has_directive(response_headers, "max-age") || has_directive(response_headers, "s-maxage") ||
         response_headers.contains("expires") || response_headers.contains("etag") ||
         response_headers.contains("last-modified");
}

// ---------------------------------------------------------------------------------------------
// The directory

HttpCache::HttpCache(Options options) : _options(std::move(options)) {
  // `create_directories` succeeds when the directory already exists.
  std::error_code error;
  std::filesystem::create_directories(_options.directory, error);
  if (error) throw RuntimeError("Cannot use cache directory " + _options.directory.string() + ": " + error.message());
  std::filesystem::permissions(_options.directory, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  for (const auto& item : std::filesystem::directory_iterator(_options.directory, error)) {
    const std::string name = item.path().filename().string();
    std::error_code item_error;
    // A leftover from an interrupted `store`, whose temporary names end in ".tmp".
    if (name.ends_with(".tmp")) {
      std::filesystem::remove(item.path(), item_error);  // a write that never finished
      continue;
    }
    // Files of any other name are left alone and not counted towards `_total`.
    if (!is_entry_name(name) || !item.is_regular_file(item_error)) continue;
    const auto size = item.file_size(item_error);
    if (item_error) continue;
    found.emplace_back(item.last_write_time(item_error), name);
    _index[name] = Indexed{size, 0};
    _total += size;
  }
  if (error) throw RuntimeError("Cannot read cache directory " + _options.directory.string() + ": " + error.message());
  // The files' times give the use order across runs.
  std::sort(found.begin(), found.end());
  for (const auto& [time, name] : found) _index[name].last_used = ++_clock;
  std::lock_guard lock(_mutex);
  // Trims the directory when `max_bytes` is smaller than what an earlier run left. `_make_room`
  // expects `_mutex` to be held.
  _make_room(0);
}

std::filesystem::path HttpCache::_path(const std::string& name) const { return _options.directory / name; }

// The caller holds `_mutex`. An empty `why` drops silently; the index is updated even if removing
// the file fails.
void HttpCache::_drop(const std::string& name, const std::string& why) {
  std::error_code error;
  std::filesystem::remove(_path(name), error);
  if (auto found = _index.find(name); found != _index.end()) {
    _total -= found->second.size;
    _index.erase(found);
  }
  if (!why.empty()) write_line(LineStream::err, "Cache entry " + name + " dropped: " + why);
}

// Evicts the least recently used entry until `size` more bytes fit, with one linear scan per
// eviction. Example: a limit of 1000, 900 held and 200 wanted: entries go until at most 800
// remain, or the index is empty.
void HttpCache::_make_room(std::uint64_t size) {
  while (!_index.empty() && _total + size > _options.max_bytes) {
    auto oldest = std::min_element(_index.begin(), _index.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    _drop(oldest->first, "");
  }
}

std::optional<CachedAnswer> HttpCache::find(const std::string& key) {
  // Hashed before taking the lock, since it touches no shared state.
  const std::string name = file_name(key);
  std::lock_guard lock(_mutex);
  auto found = _index.find(name);
  if (found == _index.end()) return std::nullopt;
  std::ifstream in(_path(name), std::ios::binary);
  Bytes data(found->second.size);
  // Reads exactly the indexed size and then expects end of file, so a file that grew or shrank
  // since it was indexed is dropped.
  if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())) || in.peek() != EOF) {
    _drop(name, "it could not be read whole");
    return std::nullopt;
  }
  try {
    CachedAnswer answer = decode_entry(data, key, max_entry_bytes());
    // Use order and write time are renewed only after a successful decode.
    found->second.last_used = ++_clock;
    std::error_code error;
    std::filesystem::last_write_time(_path(name), std::filesystem::file_time_type::clock::now(), error);
    return answer;
  } catch (const CacheFileError& error) {
    _drop(name, error.what());
    return std::nullopt;
  }
}

void HttpCache::store(const std::string& key, const CachedAnswer& answer) {
  // Example: with `max_bytes` at 4000, a body over 1000 bytes is not stored; the check runs on the
  // body alone, before the head is added.
  if (answer.body.size() > max_entry_bytes()) return;
  for (const auto& [name, value] : answer.headers) {
    // CR, LF or NUL in any line, or ": " in a name, would break the line form, so such an answer
    // is refused silently.
    if (!clean_line_text(name) || !clean_line_text(value) || name.find(": ") != std::string::npos) return;
  }
  if (!clean_line_text(key) || !clean_line_text(answer.reason)) return;
  const Bytes file = encode_entry(key, answer);
  const std::string name = file_name(key);
  std::lock_guard lock(_mutex);
  // The old entry goes first so its bytes do not count in `_make_room`; if the write then fails,
  // the key is left without an entry.
  if (_index.contains(name)) _drop(name, "");
  if (file.size() > _options.max_bytes) return;
  _make_room(file.size());
  // Written aside and renamed into place, so a reader never meets half an entry.
  const auto temporary = _path(name + "." + std::to_string(std::random_device{}()) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
      std::error_code error;
      std::filesystem::remove(temporary, error);
      write_line(LineStream::err, "Cache entry " + name + " not stored: cannot write to " + _options.directory.string());
      return;
    }
  }
  std::error_code error;
  // `std::filesystem::rename` replaces an existing target, so the entry appears whole or not at
  // all.
  std::filesystem::rename(temporary, _path(name), error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return;
  }
  // The index changes only after the rename succeeded, so it never names a file that is not in
  // place.
  _index[name] = Indexed{file.size(), ++_clock};
  _total += file.size();
}

// Calls `find`, which renews the use order, and then `store`. The lock is not held between them.
std::optional<CachedAnswer> HttpCache::renew(const std::string& key, const HeaderMap& not_modified, double now) {
  auto answer = find(key);
  if (!answer) return std::nullopt;
  HeaderMap merged;
  // Stored names are lower-cased so that `set` with the 304's field names replaces them whatever
  // their stored case.
  for (const auto& [name, value] : answer->headers) merged.add(lower(name), value);
  for (const auto& entry : not_modified) {
    // The 304's Content-Length and Transfer-Encoding are skipped so the stored values that
    // describe the kept body stay.
    if (entry.name == "content-length" || entry.name == "transfer-encoding") continue;
    merged.set(entry.name, entry.values);
  }
  answer->headers.clear();
  for (const auto& entry : merged) {
    for (const auto& value : entry.values) answer->headers.emplace_back(entry.name, value);
  }
  answer->stored_at = now;
  // Recomputed from the merged headers, so a new max-age or Expires in the 304 takes effect.
  answer->fresh_until = fresh_until(merged, now);
  // The renewed answer is returned even if `store` refuses it, for example for a header it cannot
  // write.
  store(key, *answer);
  return answer;
}

void HttpCache::remove(const std::string& key) {
  std::lock_guard lock(_mutex);
  const std::string name = file_name(key);
  if (_index.contains(name)) _drop(name, "");
}

// A value read under the lock; it can change as soon as the lock is released.
std::uint64_t HttpCache::size_bytes() const {
  std::lock_guard lock(_mutex);
  return _total;
}

std::size_t HttpCache::entry_count() const {
  std::lock_guard lock(_mutex);
  return _index.size();
}

}  // namespace meshlark::gateway
