#include "rns/identity_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "rns/error.h"
#include "storage/stored_file.h"

namespace RNS {

namespace {

namespace fs = std::filesystem;
using storage::FileDescriptor;
using storage::move_without_replacing;
using storage::set_aside;

[[noreturn]] void fail(const char* action, const fs::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  throw FileError(
      std::string(action) + " the identity file " + path.string() + ": " + describe_path_failure(path, code), path,
      code);
}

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
