#include "meshlark/server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "meshlark/errors.h"
#include "meshlark/reticulum/identity_store.h"
#include "server/static_file_rules.h"

namespace meshlark {

namespace {

namespace rules = static_files_rules;

constexpr std::size_t kLargestPiece = 65536;

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int value) : _value(value) {}
  ~Descriptor() {
    if (_value >= 0) ::close(_value);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return _value; }

 private:
  const int _value;
};

// Part of a file as a body: read piece by piece at its own offsets, so the file is never held
// whole and the open descriptor keeps serving the same file however it is renamed meanwhile.
class FileRange final : public Reader {
 public:
  FileRange(std::unique_ptr<Descriptor> file, std::filesystem::path name, std::uint64_t offset,
            std::uint64_t length)
      : _file(std::move(file)), _name(std::move(name)), _offset(offset), _length(length) {}

  Bytes read(std::ptrdiff_t size) override {
    std::size_t count = size < 0 ? kLargestPiece : static_cast<std::size_t>(size);
    count = static_cast<std::size_t>(std::min<std::uint64_t>({count, _length - _done, kLargestPiece}));
    Bytes piece(count);
    if (count == 0) return piece;
    const ssize_t got =
        ::pread(_file->get(), piece.data(), count, static_cast<off_t>(_offset + _done));
    if (got < 0) {
      throw RuntimeError("Reading " + _name.string() + " failed: " + std::strerror(errno));
    }
    // A file that shrank after its length was sent cannot make up the promised body.
    if (got == 0) throw RuntimeError(_name.string() + " became shorter while it was sent");
    piece.resize(static_cast<std::size_t>(got));
    _done += piece.size();
    return piece;
  }
  std::optional<std::size_t> length() override { return static_cast<std::size_t>(_length); }

 private:
  const std::unique_ptr<Descriptor> _file;
  const std::filesystem::path _name;
  const std::uint64_t _offset;
  const std::uint64_t _length;
  std::uint64_t _done = 0;
};

void answer_text(Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body(to_bytes(text));
}

class StaticSite {
 public:
  explicit StaticSite(const std::filesystem::path& root) : _root(canonical_directory(root)) {}

  void answer(RequestIO& request, Response& response) const {
    const std::string method = request.method();
    if (method != "GET" && method != "HEAD") {
      response.set_header("allow", "GET, HEAD");
      answer_text(response, 405, "Method Not Allowed");
      return;
    }
    const auto url = request.callbacks().url();
    const std::string path = url && url->path ? *url->path : std::string();
    const rules::PathResult found = rules::resolve_path(_root, path);
    if (std::holds_alternative<rules::Forbidden>(found)) return answer_text(response, 403, "Forbidden");
    if (std::holds_alternative<rules::NotFound>(found)) return answer_text(response, 404, "Not Found");
    if (std::holds_alternative<rules::AddSlash>(found)) {
      response.set_header("location", path + "/" + (url->query ? "?" + *url->query : ""));
      return answer_text(response, 301, "Moved Permanently");
    }
    serve_file(std::get<rules::ServeFile>(found).path, method == "HEAD", request.headers(), response);
  }

 private:
  static std::filesystem::path canonical_directory(const std::filesystem::path& root) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(root, error);
    if (error || !std::filesystem::is_directory(canonical, error)) {
      throw InvalidValueError("Not a directory: " + root.string());
    }
    return canonical;
  }

  static std::optional<std::string> single(const HeaderMap& headers, std::string_view name) {
    const auto* values = headers.find(name);
    if (!values || values->size() != 1) return std::nullopt;
    return values->front();
  }

  static void serve_file(const std::filesystem::path& file, bool head_only, const HeaderMap& headers,
                         Response& response) {
    // The canonical path holds no links; O_NOFOLLOW refuses a last component swapped for one
    // since it was resolved.
    auto descriptor = std::make_unique<Descriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status{};
    // A file an identity of this process was loaded from holds its private key: never served,
    // whatever name leads to it.
    if (descriptor->get() < 0 || ::fstat(descriptor->get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        reticulum::is_identity_file(status.st_dev, status.st_ino)) {
      return answer_text(response, 404, "Not Found");
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::string modified = rules::format_http_date(status.st_mtime);
    response.set_header("last-modified", modified);
    response.set_header("accept-ranges", "bytes");

    if (const auto since = single(headers, "if-modified-since")) {
      if (const auto time = rules::parse_http_date(*since); time && status.st_mtime <= *time) {
        response.status = 304;
        return;
      }
    }
    response.set_header("content-type", std::string(rules::content_type_for(file)));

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
                                                 std::to_string(offset + length - 1) + "/" +
                                                 std::to_string(size));
      }
    }
    if (head_only) {
      // The length the body would have, and none: the server writes no body for it.
      response.set_header("content-length", std::to_string(length));
      return;
    }
    response.body(std::shared_ptr<Reader>(
        std::make_shared<FileRange>(std::move(descriptor), file, offset, length)));
  }

  const std::filesystem::path _root;
};

}  // namespace

HandlerType static_files(const std::filesystem::path& root) {
  auto site = std::make_shared<const StaticSite>(root);
  return [site](RequestIO& request, Response& response, const PathParams&) {
    site->answer(request, response);
  };
}

}  // namespace meshlark
