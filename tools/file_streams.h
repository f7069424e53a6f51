#pragma once

// Where the client tool writes a response: standard output, or a file that is replaced only by a
// whole body. Every failed write is an error that names where it went.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace meshlark::tools {

// Standard output, or the file at a path. A regular file (or a new one) is written under a
// temporary name beside it and takes its place only by commit(): a fetch that fails leaves what
// was there as it was, and an output abandoned (or destroyed) before its commit leaves nothing
// behind. Anything else at the path (a device, a pipe) is written in place. Every write goes out
// at once, so a body streams on as it arrives.
class Output {
 public:
  Output() : _name("standard output"), _file(stdout) {}
  explicit Output(const std::string& path) : _name(path) {
    std::error_code unknown;
    _final_path = std::filesystem::path(path);
    // A link is written through, as writing to it in place would.
    if (std::filesystem::is_symlink(_final_path, unknown)) {
      const auto target = std::filesystem::canonical(_final_path, unknown);
      if (!unknown) _final_path = target;
    }
    struct stat existing {};
    const bool exists = ::stat(_final_path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
      if (S_ISDIR(existing.st_mode)) fail("Cannot open", EISDIR);
      _file = std::fopen(path.c_str(), "wb");
      if (!_file) fail("Cannot open");
      return;
    }
    std::string temporary =
        (_final_path.parent_path() / ("." + _final_path.filename().string() + ".meshlark-XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail("Cannot open");
    _temporary = temporary;
    // The mode the file would have had: an existing file's, else what the umask leaves.
    ::fchmod(fd, exists ? existing.st_mode & 07777 : 0666 & ~current_umask());
    _file = ::fdopen(fd, "wb");
    if (!_file) {
      ::close(fd);
      discard();
      fail("Cannot open");
    }
  }
  ~Output() {
    discard();
    if (_file && _file != stdout) std::fclose(_file);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), _file) != text.size() || std::fflush(_file) != 0) fail("Cannot write to");
  }

  // Closes a file, reporting what its last writes to the disk failed at, and puts it in place;
  // standard output stays open.
  void commit() {
    const std::lock_guard lock(_mutex);
    if (_file == stdout) return;
    if (std::fclose(std::exchange(_file, nullptr)) != 0) fail("Cannot write to");
    if (!_temporary) return;
    if (std::rename(_temporary->c_str(), _final_path.c_str()) != 0) fail("Cannot write to");
    _temporary.reset();
  }

  // Removes the temporary file of a file not yet committed, so what was at the path stays; for
  // another thread while the process is about to end (the writing thread may be in a write).
  void discard() noexcept {
    const std::lock_guard lock(_mutex);
    if (_temporary) ::unlink(_temporary->c_str());
    _temporary.reset();
  }

 private:
  static mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  [[noreturn]] void fail(const std::string& what, int error = errno) const {
    throw std::system_error(error, std::generic_category(), what + " " + _name);
  }

  std::string _name;
  std::FILE* _file = nullptr;
  std::filesystem::path _final_path;
  std::optional<std::string> _temporary;  // the name being written, until commit
  std::mutex _mutex;
};

}  // namespace meshlark::tools
