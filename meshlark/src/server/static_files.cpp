#include "meshlark/server/static_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "http/local_reference.h"
#include "meshlark/compat/errors.h"
#include "server/root_directory.h"
#include "server/static_file_rules.h"

namespace meshlark {

namespace {

namespace rules = static_files_rules;

constexpr std::size_t kLargestPiece = 65536;

// Part of a file as a body: read piece by piece at its own offsets, so the file is never held
// whole and the open descriptor keeps serving the same file however it is renamed meanwhile.
class FileRange final : public Reader {
 public:
  FileRange(rules::FileDescriptor file, std::string name, std::uint64_t offset, std::uint64_t length)
      : _file(std::move(file)), _name(std::move(name)), _offset(offset), _length(length) {}

  Bytes read(std::ptrdiff_t size) override {
    std::size_t count = size < 0 ? kLargestPiece : static_cast<std::size_t>(size);
    count = static_cast<std::size_t>(std::min<std::uint64_t>({count, _length - _done, kLargestPiece}));
    Bytes piece(count);
    if (count == 0) return piece;
    const ssize_t got = ::pread(_file.get(), piece.data(), count, static_cast<off_t>(_offset + _done));
    if (got < 0) throw RuntimeError("Reading " + _name + " failed: " + std::strerror(errno));
    // A file that shrank after its length was sent cannot make up the promised body.
    if (got == 0) throw RuntimeError(_name + " became shorter while it was sent");
    piece.resize(static_cast<std::size_t>(got));
    _done += piece.size();
    return piece;
  }
  std::optional<std::size_t> length() override { return static_cast<std::size_t>(_length); }

 private:
  const rules::FileDescriptor _file;
  const std::string _name;
  const std::uint64_t _offset;
  const std::uint64_t _length;
  std::uint64_t _done = 0;
};

void answer_text(Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body(to_bytes(text));
}

std::optional<std::string> single(const HeaderMap& headers, std::string_view name) {
  const auto* values = headers.find(name);
  if (!values || values->size() != 1) return std::nullopt;
  return values->front();
}

class StaticSite {
 public:
  explicit StaticSite(const std::filesystem::path& root) : _root(root) {}

  void answer(RequestIO& request, Response& response) const {
    const std::string method = request.method();
    if (method != "GET" && method != "HEAD") {
      response.set_header("allow", "GET, HEAD");
      return answer_text(response, 405, "Method Not Allowed");
    }
    const auto url = request.callbacks().url();
    const std::string path = url && url->path ? *url->path : std::string();
    const rules::RequestNames names = rules::request_names(path);
    if (std::holds_alternative<rules::Forbidden>(names)) return answer_text(response, 403, "Forbidden");
    auto wanted = std::get<std::vector<std::string>>(names);

    rules::LookupResult found = _root.open(wanted);
    if (const auto* directory = std::get_if<rules::OpenedEntry>(&found); directory && directory->is_directory()) {
      // Relative links on its page only resolve once the browser has the slash.
      if (!path.ends_with('/')) {
        response.set_header("location", local_reference(path + "/", url->query));
        return answer_text(response, 301, "Moved Permanently");
      }
      wanted.emplace_back("index.html");
      rules::LookupResult index = _root.open(wanted);
      const auto* file = std::get_if<rules::OpenedEntry>(&index);
      found = file && file->is_directory() ? rules::LookupResult(rules::EntryMissing{}) : std::move(index);
    }
    if (std::holds_alternative<rules::LeadsOutside>(found)) return answer_text(response, 403, "Forbidden");
    if (std::holds_alternative<rules::EntryMissing>(found)) return answer_text(response, 404, "Not Found");
    serve_file(std::get<rules::OpenedEntry>(std::move(found)), wanted.empty() ? "" : wanted.back(),
               method == "HEAD", request.headers(), response);
  }

 private:
  void serve_file(rules::OpenedEntry file, const std::string& name, bool head_only, const HeaderMap& headers,
                  Response& response) const {
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    const std::string modified = rules::format_http_date(file.status.st_mtime);
    response.set_header("last-modified", modified);
    response.set_header("accept-ranges", "bytes");

    if (not_modified(headers, file.status.st_mtime)) {
      response.status = 304;
      return;
    }
    response.set_header("content-type", std::string(rules::content_type_for(name)));

    std::uint64_t offset = 0;
    std::uint64_t length = size;
    // A range applies only to the version the client holds, when it names one.
    const auto if_range = single(headers, "if-range");
    const auto range = single(headers, "range");
    if (range && (!if_range || *if_range == modified)) {
      const rules::RangeResult wanted = rules::parse_range(*range, size);
      if (std::holds_alternative<rules::Unsatisfiable>(wanted)) {
        response.set_header("content-range", "bytes */" + std::to_string(size));
        return answer_text(response, 416, "Range Not Satisfiable");
      }
      if (const auto* part = std::get_if<rules::ByteRange>(&wanted)) {
        offset = part->first;
        length = part->length;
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
    response.body(std::shared_ptr<Reader>(std::make_shared<FileRange>(std::move(file.descriptor), name, offset, length)));
  }

  // Whether the client's copy is current: If-Modified-Since is a real date, not in the future,
  // and not before the file's.
  static bool not_modified(const HeaderMap& headers, std::time_t modified) {
    const auto since_text = single(headers, "if-modified-since");
    const auto since = since_text ? rules::parse_http_date(*since_text) : std::nullopt;
    return since && *since <= std::time(nullptr) && modified <= *since;
  }

  const rules::RootDirectory _root;
};

}  // namespace

HandlerType static_files(const std::filesystem::path& root) {
  auto site = std::make_shared<const StaticSite>(root);
  return [site](RequestIO& request, Response& response, const PathParams&) { site->answer(request, response); };
}

}  // namespace meshlark
