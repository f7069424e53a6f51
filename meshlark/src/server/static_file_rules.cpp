#include "server/static_file_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include "meshlark/http/wire_text.h"

namespace meshlark::static_files_rules {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `path` (canonical) is `root` (canonical) or lies below it.
bool inside(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The canonical form of an existing path inside the root, as a result for a request.
PathResult canonical_inside(const fs::path& candidate, const fs::path& root, fs::path& canonical) {
  std::error_code error;
  canonical = fs::canonical(candidate, error);
  if (error) return NotFound{};
  if (!inside(canonical, root)) return Forbidden{};
  return ServeFile{canonical};
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number made of digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

PathResult resolve_path(const fs::path& root, std::string_view request_path) {
  if (!request_path.starts_with('/')) return Forbidden{};
  fs::path relative;
  for (std::size_t start = 1; start <= request_path.size();) {
    const std::size_t end = std::min(request_path.find('/', start), request_path.size());
    const std::string_view segment = request_path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    const auto decoded = percent_decode(segment);
    if (!decoded || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return Forbidden{};
    }
    relative /= *decoded;
  }

  fs::path canonical;
  PathResult found = canonical_inside(root / relative, root, canonical);
  if (!std::holds_alternative<ServeFile>(found)) return found;
  std::error_code error;
  if (fs::is_directory(canonical, error)) {
    if (!request_path.ends_with('/')) return AddSlash{};
    // The index may itself be a link that leads elsewhere: it is checked the same way.
    found = canonical_inside(canonical / "index.html", root, canonical);
    if (!std::holds_alternative<ServeFile>(found)) return found;
  }
  if (!fs::is_regular_file(canonical, error)) return NotFound{};
  return found;
}

RangeResult parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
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

  if (first_text.empty()) {  // "-N": the last N bytes
    const auto suffix = parse_decimal(last_text);
    if (!suffix) return std::monostate{};
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    const std::uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  const auto first = parse_decimal(first_text);
  if (!first) return std::monostate{};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_decimal(last_text);
    if (!given || *given < *first) return std::monostate{};
    last = std::min(last, *given);
  }
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last - *first + 1};
}

std::string format_http_date(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  const int written = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                    kDays.at(static_cast<std::size_t>(parts.tm_wday)).data(),
                                    parts.tm_mday,
                                    kMonths.at(static_cast<std::size_t>(parts.tm_mon)).data(),
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(text, static_cast<std::size_t>(written));
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  const auto day = parse_decimal(text.substr(5, 2));
  const auto year = parse_decimal(text.substr(12, 4));
  const auto hour = parse_decimal(text.substr(17, 2));
  const auto minute = parse_decimal(text.substr(20, 2));
  const auto second = parse_decimal(text.substr(23, 2));
  if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = static_cast<int>(*year) - 1900;
  parts.tm_mon = static_cast<int>(month - kMonths.begin());
  parts.tm_mday = static_cast<int>(*day);
  parts.tm_hour = static_cast<int>(*hour);
  parts.tm_min = static_cast<int>(*minute);
  parts.tm_sec = static_cast<int>(*second);
  return timegm(&parts);
}

std::string_view content_type_for(const fs::path& name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  const std::string extension = to_lower_ascii(name.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace meshlark::static_files_rules
