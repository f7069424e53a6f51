#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The rules a static file server applies to a request, as functions without I/O: which names a
// request path holds, what a Range header asks for, how dates are written, which content type
// a name has.
namespace meshlark::static_files_rules {

struct Forbidden {};
// The names a request path leads through, from the root, or Forbidden. The path is taken as
// sent (percent-encoded): each segment is decoded on its own, and a segment that decodes to
// "." or "..", or to something holding a slash, a backslash or NUL, is Forbidden, as is a path
// that does not start with "/" or has a bad escape. Empty segments ("//") are skipped.
using RequestNames = std::variant<std::vector<std::string>, Forbidden>;
RequestNames request_names(std::string_view request_path);

// Decodes %XX escapes; std::nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// A single byte range of a Range header, against a representation of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
// std::monostate: serve the whole representation (no range, several ranges, or a header that
// does not parse, which HTTP says to ignore).
using RangeResult = std::variant<std::monostate, ByteRange, Unsatisfiable>;
RangeResult parse_range(std::string_view header, std::uint64_t size);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the one date form HTTP senders use.
std::string format_http_date(std::time_t time);
// std::nullopt for anything but an IMF-fixdate of a day the calendar has.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The Content-Type for a file name, from its extension (case ignored); text types carry
// "charset=utf-8"; unknown extensions are application/octet-stream.
std::string_view content_type_for(const std::filesystem::path& name);

}  // namespace meshlark::static_files_rules
