/*
 * Reads, replaces and sets aside whole files with raw POSIX calls, turning each failure into a
 * FileError that names the path. A write goes to a mkstemp file beside the target, is flushed with
 * fsync, then renamed over the target. A file that cannot be decoded is moved to a timestamped
 * ".corrupt-" name by a hard link, which refuses to overwrite, with a numbered suffix when that
 * name is taken. FileDescriptor closes each descriptor on scope exit, including when fail throws.
 */
#include "storage/stored_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "rns/error.h"
#include "rns/log.h"

namespace RNS::storage {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* action, const fs::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  throw FileError(std::string(action) + " " + path.string() + ": " + describe_path_failure(path, code), path, code);
}

// These are the errors link gives on a file system without hard links; any other error is passed
// back as a real failure.
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP; }

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%S", &local);
  return text.data();
}

}  // namespace

FileDescriptor::~FileDescriptor() { ::close(fd_); }

std::optional<Bytes> read_stored_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the ordinary first-run case, so it comes back as nothing instead of
    // throwing.
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot read", path, errno);
  }
  FileDescriptor file(fd);
  Bytes content;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than counted as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Cannot read", path, errno);  // a directory ends here too
    if (got == 0) return content;
    content.insert(content.end(), buffer.begin(), buffer.begin() + got);
  }
}

void write_stored_file(const fs::path& path, ByteView content) {
  std::string temporary = path.string() + ".new-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file with mode 0600 in the target's own
  // directory, so the rename below stays on one file system.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("Cannot write", path, errno);
  int error = 0;
  {
    // This scope closes the descriptor before the rename and the unlink that follow.
    FileDescriptor file(fd);
    std::size_t written = 0;
    // A partial write advances `written` and loops again; the first real error stops the loop and
    // is kept until the descriptor is closed.
    while (written < content.size() && error == 0) {
      const ssize_t put = ::write(file.get(), content.data() + written, content.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) error = errno;
      else written += static_cast<std::size_t>(put);
    }
    // The data is flushed before the rename, so the target name is never moved onto bytes that
    // have not reached the disk.
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  }
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return;
  ::unlink(temporary.c_str());
  fail("Cannot write", path, error);
}

// A hard link never replaces, unlike a rename; where the file system has no hard links, a rename
// after a look has to do.
int move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  const int error = errno;
  if (!links_unsupported(error)) return error;
  if (::access(to.c_str(), F_OK) == 0) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<fs::path> set_aside(const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + local_timestamp();
  for (int copy = 1;; ++copy) {
    const fs::path aside = copy == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(copy));
    const int error = move_without_replacing(path, aside);
    if (error == 0) return aside;
    // ENOENT means the source is already gone; EEXIST moves on to the next name, so the second try
    // is "<base>-2".
    if (error == ENOENT) return std::nullopt;
    if (error != EEXIST) fail("Cannot rename aside", path, error);
  }
}

std::string set_aside_and_report(const fs::path& path, const std::string& what, const std::string& problem) {
  std::string message = "The " + what + " file " + path.string() + " could not be read (" + problem + ")";
  // A failure to move is added to the logged message instead of being thrown, so the caller can
  // carry on with a fresh file.
  try {
    if (auto aside = set_aside(path)) message += "; it was kept as " + aside->string();
  } catch (const FileError& error) {
    message += std::string("; ") + error.what();
  }
  log(message, LOG_ERROR);
  return message;
}

}  // namespace RNS::storage
