/*
 * Holds the pure rules behind the static file server: how a request path splits into decoded
 * names, how a single Range header maps onto a file size, how IMF-fixdate dates are written and
 * read, which content type an extension gets, and how entity tags are formed and matched. Only the
 * ContentTypes constructor touches the file system, reading a mime.types file into a map that
 * type_of consults before the built-in table. The date functions share the day and month tables,
 * and the header parsers share trim and parse_decimal.
 */
#include "server/static_file_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "meshlark/http/wire_text.h"

namespace meshlark::static_files_rules {

namespace fs = std::filesystem;

namespace {

// Returns the value of one hex digit in either case, and -1 for any other character, which
// percent_decode treats as a bad escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs, the whitespace HTTP allows around header parts. Other characters
// stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number made of digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // from_chars into an unsigned type takes no sign. A value past 2^64-1 gives result_out_of_range,
  // trailing text like "12a" fails the end check, and empty text fails too, so each of these
  // yields nullopt.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The order matches tm_wday (0 is Sunday) and tm_mon (0 is January), so one index serves both
// formatting and parsing.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Each "%" consumes the next two characters, and the decoded byte may be anything, including "/"
// or NUL. Callers therefore check after decoding: "a%2Fb" becomes "a/b".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // A "%" with fewer than two characters after it fails: in "a%4" (size 3), i is 1 and i + 2
    // equals the size.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// Traced on "/a//b/": the segments are "a", "" (skipped), "b" and a final "" (skipped), giving
// {"a", "b"}. "/" gives an empty list, meaning the root itself, and "" is Forbidden.
RequestNames request_names(std::string_view request_path) {
  if (!request_path.starts_with('/')) return Forbidden{};
  std::vector<std::string> names;
  for (std::size_t start = 1; start <= request_path.size();) {
    // The last segment has no slash after it, so npos is clamped to the path's end.
    const std::size_t end = std::min(request_path.find('/', start), request_path.size());
    const std::string_view segment = request_path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    auto decoded = percent_decode(segment);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return Forbidden{};
    }
    names.push_back(std::move(*decoded));
  }
  return names;
}

// For a 1000-byte file: "bytes=500-" gives {500, 500}, "bytes=-300" gives {700, 300},
// "bytes=-2000" gives {0, 1000}, "bytes=100-5000" gives {100, 900}, and "bytes=1000-" is
// Unsatisfiable.
RangeResult parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is compared case-insensitively, so "Bytes=0-9" is accepted. Other units yield the
  // whole representation.
  if (header.size() < kUnit.size() || to_lower_ascii(header.substr(0, kUnit.size())) != kUnit) {
    return std::monostate{};
  }
  const std::string_view range = trim(header.substr(kUnit.size()));
  // Several ranges would need a multipart answer; serving the whole is allowed instead.
  if (range.find(',') != std::string_view::npos) return std::monostate{};
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::monostate{};
  const std::string_view first_text = trim(range.substr(0, dash));
  const std::string_view last_text = trim(range.substr(dash + 1));

  // A suffix longer than the file is cut to the whole file.
  if (first_text.empty()) {  // "-N": the last N bytes
    const auto suffix = parse_decimal(last_text);
    if (!suffix) return std::monostate{};
    // A zero-length suffix, or any suffix on an empty file, selects no byte at all.
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    const std::uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  const auto first = parse_decimal(first_text);
  if (!first) return std::monostate{};
  // An open end ("500-") runs to the last byte. For an empty file, last is 0, but the first-byte
  // check below then makes every range Unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_decimal(last_text);
    // A reversed range such as "100-50" counts as unparseable and is ignored, not refused.
    if (!given || *given < *first) return std::monostate{};
    last = std::min(last, *given);
  }
  // Only the first byte has to lie inside the file. A last byte past the end was already clamped
  // to size - 1.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last - *first + 1};
}

// gmtime_r breaks the time down in UTC. Time 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  const int written = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                    kDays.at(static_cast<std::size_t>(parts.tm_wday)).data(),
                                    parts.tm_mday,
                                    kMonths.at(static_cast<std::size_t>(parts.tm_mon)).data(),
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // snprintf returns the number of characters written, 29 for a four-digit year, which the 40-byte
  // buffer holds.
  return std::string(text, static_cast<std::size_t>(written));
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The weekday is checked only as a known name, not against the date it accompanies.
  if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  const auto day = parse_decimal(text.substr(5, 2));
  const auto year = parse_decimal(text.substr(12, 4));
  const auto hour = parse_decimal(text.substr(17, 2));
  const auto minute = parse_decimal(text.substr(20, 2));
  const auto second = parse_decimal(text.substr(23, 2));
  // A second of 60 is accepted for a leap second. It is added as 60 seconds, so it rolls into the
  // next minute.
  if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = static_cast<int>(*year) - 1900;
  parts.tm_mon = static_cast<int>(month - kMonths.begin());
  parts.tm_mday = static_cast<int>(*day);
  std::tm normalised = parts;
  // timegm reads the date at midnight UTC and writes the normalised fields back into its argument,
  // which is why a copy is passed.
  const std::time_t midnight = timegm(&normalised);
  // timegm carries an impossible day into the next month ("31 Feb"): such a date is none.
  if (normalised.tm_mday != parts.tm_mday || normalised.tm_mon != parts.tm_mon) return std::nullopt;
  // Time of day is added as seconds to the midnight value: 08:49:37 adds 31777.
  return midnight + static_cast<std::time_t>(*hour * 3600 + *minute * 60 + *second);
}

namespace {

// The common web types, for systems without a mime.types file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kBuiltInTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"csv", "text/csv"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

// Each line is a type followed by its extensions. If the file cannot be opened, the first getline
// fails and the map stays empty. A later line naming the same extension replaces the earlier type.
ContentTypes::ContentTypes(const fs::path& mime_types) {
  std::ifstream file(mime_types);
  std::string line;
  while (std::getline(file, line)) {
    // Everything from "#" onwards is a comment.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    std::string extension;
    // Blank or comment-only lines have no type, and a type with no extensions adds nothing.
    if (!(words >> type)) continue;
    while (words >> extension) _by_extension.insert_or_assign(to_lower_ascii(extension), type);
  }
}

const ContentTypes& ContentTypes::system() {
  // A function-local static is initialised once, even under concurrent first calls, and lives
  // until exit, so references to it stay valid.
  static const ContentTypes types("/etc/mime.types");
  return types;
}

std::string ContentTypes::type_of(const fs::path& name) const {
  // "Page.HTML" gives ".html", then "html". A name like ".bashrc" has an empty extension in
  // std::filesystem, so it is octet-stream.
  std::string extension = to_lower_ascii(name.extension().string());
  if (extension.empty()) return "application/octet-stream";
  extension.erase(0, 1);
  std::string type;
  // Entries from mime.types take precedence over the built-in table.
  if (const auto found = _by_extension.find(extension); found != _by_extension.end()) {
    type = found->second;
  } else {
    const auto built_in = std::find_if(kBuiltInTypes.begin(), kBuiltInTypes.end(),
                                       [&](const auto& entry) { return entry.first == extension; });
    if (built_in == kBuiltInTypes.end()) return "application/octet-stream";
    type = built_in->second;
  }
  // Text is served as UTF-8, which ASCII files are too.
  if (type.starts_with("text/")) type += "; charset=utf-8";
  // A type read from mime.types gets the charset too: "text/css" becomes "text/css;
  // charset=utf-8".
  return type;
}

// Inode 26, size 512, mtime 16 s and 5 ns give "\"1a-200-10.5\"". Any change to one of these
// yields a new tag. The widest form, four 16-digit numbers, fits in 80 bytes.
std::string entity_tag(const struct stat& status) {
  char text[80];
  const int written = std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%lx\"",
                                    static_cast<unsigned long long>(status.st_ino),
                                    static_cast<unsigned long long>(status.st_size),
                                    static_cast<unsigned long long>(status.st_mtim.tv_sec),
                                    static_cast<unsigned long>(status.st_mtim.tv_nsec));
  return std::string(text, static_cast<std::size_t>(written));
}

bool none_match_names(std::string_view if_none_match, std::string_view tag) {
  // "*" matches only as the whole value, not as a list member.
  if (trim(if_none_match) == "*") return true;
  for (std::string_view rest = if_none_match;;) {
    const auto comma = rest.find(',');
    std::string_view candidate = trim(rest.substr(0, comma));
    // The weak comparison: a tag marked weak names the same version as its strong form.
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    // The comparison is exact and includes the quotes. With tag "\"b\"", the value `W/"a", "b"`
    // misses on the first member and matches on the second. An empty value never matches.
    if (candidate == tag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace meshlark::static_files_rules
