/*
 * Builds a request handler that serves a directory tree read-only. answer rejects methods other
 * than GET and HEAD, decodes the path into names and opens them through the root directory. It
 * redirects a directory without a trailing slash, then falls back to index.html or a generated
 * listing, and hides identity key files. serve_file then sets validators, answers conditional
 * requests with 304, narrows to a single byte range, and streams the file through a FileRange that
 * owns the open descriptor. One const StaticSite is shared by every copy of the handler, with
 * content types taken from the process-wide table.
 */
#include "meshlark/server/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "http/html_text.h"
#include "http/local_reference.h"
#include "meshlark/errors.h"
#include "meshlark/reticulum/identity_store.h"
#include "server/root_directory.h"
#include "server/static_file_rules.h"

namespace meshlark {

namespace {

namespace rules = static_files_rules;

// Caps each read at 64 KiB, so a large file is sent in bounded pieces.
constexpr std::size_t kLargestPiece = 65536;

// Part of a file as a body: read piece by piece at its own offsets, so the file is never held
// whole and the open descriptor keeps serving the same file however it is renamed meanwhile.
class FileRange final : public Reader {
 public:
  FileRange(rules::FileDescriptor file, std::string name, std::uint64_t offset, std::uint64_t length)
      : _file(std::move(file)), _name(std::move(name)), _offset(offset), _length(length) {}

  // A negative size asks for the default piece. Each read takes the smallest of the requested
  // size, the remaining length and the cap. With offset 500 and length 500, the first read asks
  // pread for 500 bytes at 500, and every later read returns an empty piece, which ends the body.
  Bytes read(std::ptrdiff_t size) override {
    std::size_t count = size < 0 ? kLargestPiece : static_cast<std::size_t>(size);
    count = static_cast<std::size_t>(std::min<std::uint64_t>({count, _length - _done, kLargestPiece}));
    Bytes piece(count);
    if (count == 0) return piece;
    // pread reads at an absolute offset without moving the descriptor's position.
    const ssize_t got = ::pread(_file.get(), piece.data(), count, static_cast<off_t>(_offset + _done));
    if (got < 0) throw RuntimeError("Reading " + _name + " failed: " + std::strerror(errno));
    // A file that shrank after its length was sent cannot make up the promised body.
    if (got == 0) throw RuntimeError(_name + " became shorter while it was sent");
    piece.resize(static_cast<std::size_t>(got));
    _done += piece.size();
    return piece;
  }
  // Reports the promised length up front, which is the range's length rather than the file size.
  std::optional<std::size_t> length() override { return static_cast<std::size_t>(_length); }

 private:
  const rules::FileDescriptor _file;
  const std::string _name;
  const std::uint64_t _offset;
  const std::uint64_t _length;
  // Counts the bytes handed out so far, which sets both the next offset and the remaining length.
  std::uint64_t _done = 0;
};

// Used for every error and redirect answer, so each gets a small plain-text body.
void answer_text(Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body(to_bytes(text));
}

// A header sent more than once counts as absent, the same as a missing one.
std::optional<std::string> single(const HeaderMap& headers, std::string_view name) {
  const auto* values = headers.find(name);
  if (!values || values->size() != 1) return std::nullopt;
  return values->front();
}

// A path segment as a link target writes it: everything but unreserved characters escaped.
std::string percent_encode(std::string_view name) {
  // Bytes are escaped one at a time in uppercase hex: "a b" becomes "a%20b", and each byte of a
  // UTF-8 character gets its own escape. The unsigned char cast keeps isalnum defined for bytes
  // above 127.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    }
  }
  return encoded;
}

// The entries of an open directory, sorted, directories marked with a trailing slash.
std::vector<std::string> entries_of(const rules::FileDescriptor& directory) {
  std::vector<std::string> entries;
  // fdopendir takes the descriptor over; a duplicate keeps ours.
  DIR* const stream = ::fdopendir(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
  if (stream == nullptr) return entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only entries that readdir reports as DT_DIR get the slash. Symbolic links and entries of
    // unknown type do not.
    entries.push_back(entry->d_type == DT_DIR ? name + "/" : name);
  }
  ::closedir(stream);
  // The sort is a byte-wise string order.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class StaticSite {
 public:
  StaticSite(const std::filesystem::path& root, StaticFilesOptions options)
      : _root(root), _options(options), _types(rules::ContentTypes::system()) {}

  void answer(RequestIO& request, Response& response) const {
    // Set first, so every answer carries a Date, errors included.
    response.set_header("date", rules::format_http_date(std::time(nullptr)));
    const std::string method = request.method();
    if (method != "GET" && method != "HEAD") {
      response.set_header("allow", "GET, HEAD");
      return answer_text(response, 405, "Method Not Allowed");
    }
    const auto url = request.callbacks().url();
    // A request without a URL path gets an empty path, which request_names refuses with 403.
    const std::string path = url && url->path ? *url->path : std::string();
    const rules::RequestNames names = rules::request_names(path);
    if (std::holds_alternative<rules::Forbidden>(names)) return answer_text(response, 403, "Forbidden");
    auto wanted = std::get<std::vector<std::string>>(names);

    rules::LookupResult found = _root.open(wanted);
    if (const auto* directory = std::get_if<rules::OpenedEntry>(&found); directory && directory->is_directory()) {
      // Relative links on its page only resolve once the browser has the slash.
      if (!path.ends_with('/')) {
        // The query is kept, so "/docs?x=1" is redirected to "/docs/?x=1".
        response.set_header("location", local_reference(path + "/", url->query));
        return answer_text(response, 301, "Moved Permanently");
      }
      // The names now end in "index.html", so a served index is named and typed by that name.
      wanted.emplace_back("index.html");
      rules::LookupResult index = _root.open(wanted);
      if (std::holds_alternative<rules::EntryMissing>(index) && _options.list_directories) {
        return list(directory->descriptor, path, method == "HEAD", response);
      }
      const auto* file = std::get_if<rules::OpenedEntry>(&index);
      // An index.html that is itself a directory counts as missing. Any other outcome, including a
      // name leading outside the root, is judged below like a direct request.
      found = file && file->is_directory() ? rules::LookupResult(rules::EntryMissing{}) : std::move(index);
    }
    if (std::holds_alternative<rules::LeadsOutside>(found)) return answer_text(response, 403, "Forbidden");
    // A file an identity of this process was loaded from holds its private key: never served,
    // whatever name leads to it.
    if (const auto* file = std::get_if<rules::OpenedEntry>(&found);
        file && reticulum::is_identity_file(file->status.st_dev, file->status.st_ino,
                                            static_cast<std::uint64_t>(file->status.st_size))) {
      // The file is matched by device, inode and size, so any name for it gets the same 404 a
      // missing name gets.
      found = rules::EntryMissing{};
    }
    if (std::holds_alternative<rules::EntryMissing>(found)) return answer_text(response, 404, "Not Found");
    serve_file(std::get<rules::OpenedEntry>(std::move(found)), wanted.empty() ? "" : wanted.back(),
               method == "HEAD", request.headers(), response);
  }

 private:
  // ETag, Last-Modified and Accept-Ranges are set before the conditional check, so a 304 carries
  // them too.
  void serve_file(rules::OpenedEntry file, const std::string& name, bool head_only, const HeaderMap& headers,
                  Response& response) const {
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    const std::string modified = rules::format_http_date(file.status.st_mtime);
    const std::string tag = rules::entity_tag(file.status);
    response.set_header("etag", tag);
    response.set_header("last-modified", modified);
    response.set_header("accept-ranges", "bytes");

    // A 304 gets no content type and no body.
    if (not_modified(headers, tag, file.status.st_mtime)) {
      response.status = 304;
      return;
    }
    response.set_header("content-type", _types.type_of(name));

    std::uint64_t offset = 0;
    std::uint64_t length = size;
    // A range applies only to the version the client holds, when it names one.
    const auto if_range = single(headers, "if-range");
    const auto range = single(headers, "range");
    // If-Range must equal the Last-Modified text or the tag exactly. Otherwise the Range is
    // ignored and the whole file is sent with 200.
    if (range && (!if_range || *if_range == modified || *if_range == tag)) {
      const rules::RangeResult wanted = rules::parse_range(*range, size);
      if (std::holds_alternative<rules::Unsatisfiable>(wanted)) {
        response.set_header("content-range", "bytes */" + std::to_string(size));
        return answer_text(response, 416, "Range Not Satisfiable");
      }
      if (const auto* part = std::get_if<rules::ByteRange>(&wanted)) {
        offset = part->first;
        length = part->length;
        // For size 1000 and "bytes=-300", this gives 206 with "bytes 700-999/1000".
        response.status = 206;
        response.set_header("content-range", "bytes " + std::to_string(offset) + "-" +
                                                 std::to_string(offset + length - 1) + "/" + std::to_string(size));
      }
    }
    if (head_only) {
      // The length the body would have, and none: the server writes no body for it.
      response.set_header("content-length", std::to_string(length));
      return;
    }
    // The reader takes over the descriptor, which closes with the reader once the body is done.
    response.body(std::shared_ptr<Reader>(std::make_shared<FileRange>(std::move(file.descriptor), name, offset, length)));
  }

  // Whether the client's copy is current: If-None-Match names the tag, or, without that
  // header, If-Modified-Since is a real date, not in the future, and not before the file's.
  static bool not_modified(const HeaderMap& headers, const std::string& tag, std::time_t modified) {
    // If-None-Match takes precedence: when present, If-Modified-Since is not consulted. A match in
    // any of its header values is enough.
    if (const auto* tags = headers.find("if-none-match")) {
      return std::any_of(tags->begin(), tags->end(), [&](const std::string& value) {
        return rules::none_match_names(value, tag);
      });
    }
    const auto since_text = single(headers, "if-modified-since");
    const auto since = since_text ? rules::parse_http_date(*since_text) : std::nullopt;
    // With the file modified at 100 and If-Modified-Since at 150, the copy is current. A date
    // after now is ignored.
    return since && *since <= std::time(nullptr) && modified <= *since;
  }

  static void list(const rules::FileDescriptor& directory, const std::string& path, bool head_only,
                   Response& response) {
    // The path appears escaped, so names with "<" or "&" cannot form markup.
    const std::string title = "Index of " + escape_html(path);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title + "</h1>\n<ul>\n";
    for (const auto& entry : entries_of(directory)) {
      const bool is_directory = entry.ends_with('/');
      const std::string name = is_directory ? entry.substr(0, entry.size() - 1) : entry;
      // The name is percent-encoded before HTML escaping, and the directory's slash is added after
      // encoding so it is not escaped as %2F.
      page += "<li><a href=\"" + escape_html(percent_encode(name)) + (is_directory ? "/" : "") + "\">" +
              escape_html(entry) + "</a></li>\n";
    }
    page += "</ul>\n</body></html>\n";
    response.set_header("content-type", "text/html; charset=utf-8");
    if (head_only) {
      // HEAD reports the length the page would have and sends no body.
      response.set_header("content-length", std::to_string(page.size()));
      return;
    }
    response.body(to_bytes(page));
  }

  const rules::RootDirectory _root;
  const StaticFilesOptions _options;
  // This refers to the process-wide table from ContentTypes::system(), which outlives the site.
  const rules::ContentTypes& _types;
};

}  // namespace

HandlerType static_files(const std::filesystem::path& root, StaticFilesOptions options) {
  // Every copy of the handler shares one const site. Path parameters are ignored, since the whole
  // URL path is used.
  auto site = std::make_shared<const StaticSite>(root, options);
  return [site](RequestIO& request, Response& response, const PathParams&) { site->answer(request, response); };
}

}  // namespace meshlark
