#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The rules a static file server applies to a request, as functions without I/O (but for reading
// a mime.types file): which names a
// request path holds, what a Range header asks for, how dates are written, which content type
// a name has, what a file's entity tag is and whether a request's tags match it.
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

// Content types by file name extension: those of a mime.types file (lines of a type and its
// extensions, "#" comments) over a built-in table of the common web types.
class ContentTypes {
 public:
  // The built-in table alone.
  ContentTypes() = default;
  // The built-in table under the file's entries; the table alone when the file cannot be read.
  explicit ContentTypes(const std::filesystem::path& mime_types);
  // /etc/mime.types where it exists, read once.
  static const ContentTypes& system();

  // The Content-Type for a file name, from its extension (case ignored); text types carry
  // "charset=utf-8"; unknown extensions are application/octet-stream.
  [[nodiscard]] std::string type_of(const std::filesystem::path& name) const;

 private:
  std::map<std::string, std::string, std::less<>> _by_extension;  // without the dot, lower case
};

// A strong entity tag for a file as its status describes it (inode, size, modification time to
// the nanosecond), quoted.
std::string entity_tag(const struct stat& status);
// Whether an If-None-Match value names the tag: "*", or a list holding it, weak or strong.
bool none_match_names(std::string_view if_none_match, std::string_view tag);

}  // namespace meshlark::static_files_rules
