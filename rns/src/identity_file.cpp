#include "rns/identity_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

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

// What a file meant to hold a key holds: nothing (no file), a key, or something else.
struct Stored {
  bool missing = false;
  std::optional<Identity> identity;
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
  if (size == Identity::KEYSIZE_BYTES) return {.identity = Identity::from_bytes(ByteView(buffer.data(), size))};
  if (size == 0) return {.problem = "it is empty"};
  if (size < Identity::KEYSIZE_BYTES) {
    return {.problem = "it holds " + std::to_string(size) + " bytes of the " +
                       std::to_string(Identity::KEYSIZE_BYTES) + " of a key"};
  }
  return {.problem = "it holds more than the " + std::to_string(Identity::KEYSIZE_BYTES) + " bytes of a key"};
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

// Stores the key unless a file appeared at `path` meanwhile; false then. Written whole to a
// temporary file first (mode 0600), so no reader ever sees part of a key.
bool store_new(const fs::path& path, const Identity& identity) {
  std::string temporary = path.string() + ".new-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("Cannot write", path, errno);
  const Bytes key = identity.get_private_key();
  int error = 0;
  {
    FileDescriptor file(fd);
    if (::write(file.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(file.get()) != 0) {
      error = errno != 0 ? errno : EIO;
    }
  }
  if (error == 0) error = move_without_replacing(temporary, path);
  if (error == 0) return true;
  ::unlink(temporary.c_str());
  if (error == EEXIST) return false;
  fail("Cannot write", path, error);
}

}  // namespace

Identity load_or_create_identity_file(const fs::path& path, const std::function<void(const std::string&)>& warn,
                                      const std::function<void(const Identity&)>& hold) {
  // Another program may move or store the file between these steps; then look again.
  for (int round = 0; round < 3; ++round) {
    const Stored stored = read_stored(path);
    if (stored.identity) {
      if (hold) hold(*stored.identity);
      return *stored.identity;
    }
    if (!stored.missing) {
      const auto aside = set_aside(path);
      if (!aside) continue;
      if (warn) {
        warn("The identity file " + path.string() + " holds no identity (" + stored.problem + "); it was kept as " +
             aside->string() + " and a new identity is made");
      }
    }
    Identity created;
    if (hold) hold(created);
    if (store_new(path, created)) return created;
  }
  throw RuntimeError("The identity file " + path.string() + " kept changing while it was read");
}

}  // namespace RNS
