#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rns/bytes.h"

// Whole files in the stack's storage directory, which the reference reads too.
namespace RNS::storage {

// Owns an open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, or nothing when there is no file. Throws FileError naming the file when one
// is there but cannot be read (permissions, a directory).
std::optional<Bytes> read_stored_file(const std::filesystem::path& path);

// Replaces the file with `content`: written whole to a temporary file beside it (mode 0600),
// then renamed over it, so a reader sees the old file or the new one, never part of one. Throws
// FileError naming the file.
void write_stored_file(const std::filesystem::path& path, ByteView content);

// Renames a file whose content cannot be used aside, to "<name>.corrupt-YYYYmmddTHHMMSS" (with
// "-2", "-3"... where that name is taken), so nothing in it is lost and a fresh file can take its
// place. Returns the new name, or nothing when the file was gone already (another program moved
// it). Throws FileError naming the file when it cannot be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Moves `from` to `to` unless something is at `to` already (then EEXIST). Returns 0 or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file that could not be read as `what` aside and logs why, at error level. Returns the
// message it logged.
std::string set_aside_and_report(const std::filesystem::path& path, const std::string& what,
                                 const std::string& problem);

}  // namespace RNS::storage
