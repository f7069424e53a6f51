#include "server/root_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>

#include "meshlark/errors.h"

namespace meshlark::static_files_rules {

namespace {

// How an entry is opened for serving: to read, never waiting (a FIFO opens at once), never
// making a terminal ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

LookupResult checked(FileDescriptor descriptor) {
  OpenedEntry entry{std::move(descriptor)};
  if (::fstat(entry.descriptor.get(), &entry.status) != 0) return EntryMissing{};
  if (!S_ISREG(entry.status.st_mode) && !S_ISDIR(entry.status.st_mode)) return EntryMissing{};
  return entry;
}

// The kernel's answer: the entry, std::nullopt where the walk must decide (the kernel lacks
// openat2, or refused a link it cannot tell stays inside, such as an absolute one).
std::optional<LookupResult> open_beneath(int root, const std::string& relative) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (opened >= 0) return checked(FileDescriptor(static_cast<int>(opened)));
  switch (errno) {
    case ENOSYS:  // an older kernel
    case EPERM:   // a filter that forbids the call
    case EXDEV:   // a link leaving the directory, or an absolute one that may lead back in
    case EAGAIN:  // a rename raced with the lookup
      return std::nullopt;
    default:
      return EntryMissing{};
  }
#else
  (void)root;
  (void)relative;
  return std::nullopt;
#endif
}

// The target of the link `link` is open on (O_PATH, not followed): that link's, whatever its
// name holds by now. std::nullopt when it is no link.
std::optional<std::string> link_target(const FileDescriptor& link) {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlinkat(link.get(), "", buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// A path's names in order, without empty ones and ".".
std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (_value >= 0) ::close(_value);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (_value >= 0) ::close(_value);
    _value = std::exchange(other._value, -1);
  }
  return *this;
}

RootDirectory::RootDirectory(const std::filesystem::path& root, Resolution resolution) : _resolution(resolution) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(root, error);
  if (!error) _handle = FileDescriptor(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (error || !_handle.valid()) throw InvalidValueError("Not a directory: " + root.string());
  _path = canonical.string();
}

LookupResult RootDirectory::open(const std::vector<std::string>& names) const {
  if (_resolution == Resolution::kernel_first) {
    std::string relative = ".";
    for (const auto& name : names) relative += "/" + name;
    if (auto found = open_beneath(_handle.get(), relative)) return std::move(*found);
  }
  return _walk(names);
}

// One name at a time, each opened relative to the directory before it without following links;
// a link's target is read from the link that was opened and walked the same way, so a swap
// between two steps can only lead to what the walk then checks.
LookupResult RootDirectory::_walk(const std::vector<std::string>& names) const {
  std::vector<FileDescriptor> directories;  // those entered below the root, innermost last
  const auto current = [&] { return directories.empty() ? _handle.get() : directories.back().get(); };
  std::deque<std::string> left(names.begin(), names.end());
  int links = 0;
  while (!left.empty()) {
    std::string name = std::move(left.front());
    left.pop_front();
    if (name == "..") {
      if (directories.empty()) return LeadsOutside{};
      directories.pop_back();
      continue;
    }
    FileDescriptor entry(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.valid() || ::fstat(entry.get(), &status) != 0) return EntryMissing{};
    if (S_ISLNK(status.st_mode)) {
      auto target = link_target(entry);
      if (!target || ++links > kMaxLinks) return EntryMissing{};
      if (target->starts_with('/')) {
        const std::string inside = _path.ends_with('/') ? _path : _path + "/";
        if (*target != _path && !target->starts_with(inside)) return LeadsOutside{};
        target->erase(0, std::min(target->size(), inside.size()));
        directories.clear();
      }
      auto target_names = names_of(*target);
      left.insert(left.begin(), target_names.begin(), target_names.end());
      continue;
    }
    if (!left.empty()) {
      if (!S_ISDIR(status.st_mode)) return EntryMissing{};
      directories.push_back(std::move(entry));
      continue;
    }
    // The last name, opened to be read: a directory through the handle just taken; anything
    // else by its name again, never through a link (one swapped in meanwhile is walked anew).
    if (S_ISDIR(status.st_mode)) return checked(FileDescriptor(::openat(entry.get(), ".", kReadFlags)));
    FileDescriptor opened(::openat(current(), name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!opened.valid() && errno == ELOOP && ++links <= kMaxLinks) {
      left.push_front(std::move(name));
      continue;
    }
    return opened.valid() ? checked(std::move(opened)) : LookupResult(EntryMissing{});
  }
  return checked(FileDescriptor(::openat(current(), ".", kReadFlags)));
}

}  // namespace meshlark::static_files_rules
