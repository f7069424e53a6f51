#include "rns/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "rns/error.h"

namespace RNS {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* action, const fs::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  throw FileError(
      std::string(action) + " the identity file " + path.string() + ": " + describe_path_failure(path, code), path,
      code);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file as the system knows it, whatever names lead to it.
using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

FileId file_id(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) fail("Cannot read", path, errno);
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The files this process took a private key from or stored one in, so that no server of it
// hands one out, whatever name leads there.
std::mutex key_files_mutex;
std::set<FileId>& key_files() {
  static std::set<FileId> files;
  return files;
}
void remember_key_file(const FileId& file) {
  const std::lock_guard lock(key_files_mutex);
  key_files().insert(file);
}

// What a file meant to hold a key holds: nothing (no file), a key, or something else.
struct Stored {
  bool missing = false;
  std::optional<Identity> identity;
  FileId file;
  std::string problem;  // why the file holds no key
};

Stored read_stored(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {.missing = true};
    fail("Cannot read", path, errno);
  }
  FileDescriptor file(fd);
  // One byte more than a key, to notice a file that is too long.
  std::array<std::uint8_t, Identity::KEYSIZE_BYTES + 1> buffer{};
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Cannot read", path, errno);  // a directory ends here too
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size == Identity::KEYSIZE_BYTES) {
    return {.identity = Identity::from_bytes(ByteView(buffer.data(), size)), .file = file_id(file.get(), path)};
  }
  if (size == 0) return {.problem = "it is empty"};
  const std::string key = std::to_string(Identity::KEYSIZE_BYTES);
  if (size < Identity::KEYSIZE_BYTES) {
    return {.problem = "it holds " + std::to_string(size) + " bytes, not the " + key + " of a private key"};
  }
  return {.problem = "it holds more than the " + key + " bytes of a private key"};
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%S", &local);
  return text.data();
}

bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP; }

// Moves `from` to `to` unless something is at `to` already. A hard link never replaces, unlike a
// rename; where the file system has no hard links, a rename after a look has to do.
// Returns 0 or the errno.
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

// Renames a file that holds no key aside, to a name no earlier copy has. Empty when the file was
// gone already (another program moved it).
std::optional<fs::path> set_aside(const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + local_timestamp();
  for (int copy = 1;; ++copy) {
    const fs::path aside = copy == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(copy));
    const int error = move_without_replacing(path, aside);
    if (error == 0) return aside;
    if (error == ENOENT) return std::nullopt;
    if (error != EEXIST) fail("Cannot rename aside", path, error);
  }
}

// Stores the key unless a file appeared at `path` meanwhile; nothing then. Written whole to a
// temporary file first (mode 0600), so no reader ever sees part of a key.
std::optional<FileId> store_new(const fs::path& path, const Identity& identity) {
  std::string temporary = path.string() + ".new-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("Cannot write", path, errno);
  const Bytes key = identity.get_private_key();
  int error = 0;
  FileId stored;
  {
    FileDescriptor file(fd);
    if (::write(file.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(file.get()) != 0) {
      error = errno != 0 ? errno : EIO;
    }
    if (error == 0) stored = file_id(file.get(), path);
  }
  if (error == 0) error = move_without_replacing(temporary, path);
  if (error == 0) return stored;
  ::unlink(temporary.c_str());
  if (error == EEXIST) return std::nullopt;
  fail("Cannot write", path, error);
}

// Loads the key at `path`, or makes and stores one where there is no file. A file that holds
// something else goes to `not_a_key`, which throws, or sets it aside and says whether it was
// still there (false: another program moved it; look again).
Identity load_or_create(const fs::path& path, const std::function<bool(const Stored&)>& not_a_key,
                        const std::function<void(const Identity&)>& hold) {
  // Another program may move or store the file between these steps; then look again.
  for (int round = 0; round < 3; ++round) {
    const Stored stored = read_stored(path);
    if (stored.identity) {
      remember_key_file(stored.file);
      if (hold) hold(*stored.identity);
      return *stored.identity;
    }
    if (!stored.missing && !not_a_key(stored)) continue;
    Identity created;
    if (hold) hold(created);
    if (const auto file = store_new(path, created)) {
      remember_key_file(*file);
      return created;
    }
  }
  throw RuntimeError("The identity file " + path.string() + " kept changing while it was read");
}

}  // namespace

Identity load_or_create_identity_file(const fs::path& path, const std::function<void(const Identity&)>& hold) {
  return load_or_create(
      path,
      [&path](const Stored& stored) -> bool {
        throw FileError("The identity file " + path.string() + " holds no identity (" + stored.problem +
                            "). It was left as it is: name another file, or move this one away to have a new "
                            "identity made there",
                        path, std::make_error_code(std::errc::invalid_argument));
      },
      hold);
}

Identity load_or_create_storage_identity(const fs::path& path, const std::function<void(const std::string&)>& warn) {
  return load_or_create(
      path,
      [&](const Stored& stored) {
        const auto aside = set_aside(path);
        if (aside && warn) {
          warn("The identity file " + path.string() + " holds no identity (" + stored.problem + "); it was kept as " +
               aside->string() + " and a new identity is made");
        }
        return aside.has_value();
      },
      {});
}

bool is_loaded_key_file(std::uint64_t device, std::uint64_t inode, std::uint64_t size) {
  if (size != Identity::KEYSIZE_BYTES) return false;
  const std::lock_guard lock(key_files_mutex);
  return key_files().contains({device, inode});
}

}  // namespace RNS
