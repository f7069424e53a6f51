#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// A directory whose files are served, opened once and then used as the base of every lookup,
// so that no name, however it is linked or swapped while a request runs, leads outside it.
namespace meshlark::static_files_rules {

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int value) noexcept : _value(value) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : _value(std::exchange(other._value, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return _value; }
  [[nodiscard]] bool valid() const noexcept { return _value >= 0; }

 private:
  int _value = -1;
};

// An entry opened for reading: a regular file or a directory, with its status as of opening.
struct OpenedEntry {
  FileDescriptor descriptor;
  struct stat status {};
  [[nodiscard]] bool is_directory() const noexcept { return S_ISDIR(status.st_mode); }
};
struct EntryMissing {};    // nothing there, or nothing that can be served (a FIFO, a device)
struct LeadsOutside {};    // a link that leads out of the root
using LookupResult = std::variant<OpenedEntry, EntryMissing, LeadsOutside>;

class RootDirectory {
 public:
  // How names are resolved: by the kernel (openat2 with RESOLVE_BENEATH) where it can, with a
  // walk of our own for what it refuses or lacks; or by the walk alone.
  enum class Resolution { kernel_first, walk_only };

  // InvalidValueError when `root` is not a directory that can be opened.
  explicit RootDirectory(const std::filesystem::path& root, Resolution resolution = Resolution::kernel_first);

  // Opens the entry the names lead to from the root (no name: the root itself), following
  // links only as far as they stay inside the root: an absolute link counts as inside when it
  // names a place under the root's path. Names must not be "", "." or ".." or hold a slash.
  // Nothing is opened in a way that could block: a FIFO is opened without waiting, and any
  // entry but a regular file or a directory is EntryMissing.
  [[nodiscard]] LookupResult open(const std::vector<std::string>& names) const;

 private:
  [[nodiscard]] LookupResult _walk(const std::vector<std::string>& names) const;

  std::string _path;  // canonical, for absolute links
  FileDescriptor _handle;
  Resolution _resolution;
};

}  // namespace meshlark::static_files_rules
