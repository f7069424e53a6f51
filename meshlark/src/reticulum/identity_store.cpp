/*
 * Finds the default identity path, ~/.meshlark/identity, taking the home directory from HOME or
 * else from the account's password entry. It creates the file's missing directories for the owner
 * only, then loads or creates the identity through the RNS identity-file code. Any runtime_error
 * from that code becomes the library's RuntimeError. identity_path_or_default prefers an explicit
 * non-empty path to the default.
 */
#include "meshlark/reticulum/identity_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "meshlark/errors.h"
#include "rns/error.h"
#include "rns/identity_file.h"

namespace meshlark {

namespace {

constexpr const char* kDirectoryName = ".meshlark";
constexpr const char* kFileName = "identity";
constexpr mode_t kOwnerOnly = 0700;

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // No HOME (a service, a stripped environment): the account's entry names it.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  throw RuntimeError("Cannot find the home directory for the default identity path");
}

// Creates the identity file's directory and its missing ancestors, each for the owner only.
void create_private_directories(const std::filesystem::path& directory, const std::string& identity_path) {
  std::vector<std::filesystem::path> missing;
  std::error_code unknown;  // a path that cannot even be looked at fails at mkdir, with a reason
  // Walks up from the directory and collects each path that does not exist, stopping at the first
  // one that does; e.g. for /home/a/.meshlark with /home/a present, missing holds only
  // /home/a/.meshlark.
  for (auto path = directory; !path.empty() && !std::filesystem::exists(path, unknown);
       path = path.parent_path()) {
    missing.push_back(path);
    // The root is its own parent, so stopping here keeps a path whose root also seems absent from
    // looping.
    if (path == path.parent_path()) break;
  }
  // Created from the outermost down, so each mkdir finds its parent; EEXIST passes, so a directory
  // made by someone else in between is accepted, and the mode is still narrowed by the umask.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kOwnerOnly) != 0 && errno != EEXIST) {
      const std::error_code error(errno, std::generic_category());
      throw RuntimeError("Cannot create the directory " + it->string() + " for the identity file " + identity_path +
                         ": " + RNS::describe_path_failure(*it, error));
    }
  }
}

}  // namespace

std::string _default_identity_path() {
  return (home_directory() / kDirectoryName / kFileName).string();
}

namespace reticulum {

std::string identity_path_or_default(const std::optional<std::string>& path) {
  // An empty string counts as no path.
  return path && !path->empty() ? *path : _default_identity_path();
}

Identity load_or_create_identity(const std::string& path,
                                 const std::function<void(const Identity&)>& hold) {
  const auto directory = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so nothing is created and the working directory is used as it
  // is.
  if (!directory.empty()) create_private_directories(directory, path);
  try {
    return RNS::load_or_create_identity_file(path, hold);
  } catch (const std::runtime_error& error) {
    throw RuntimeError(error.what());
  }
}

bool is_identity_file(std::uint64_t device, std::uint64_t inode, std::uint64_t size) {
  return RNS::is_loaded_key_file(device, inode, size);
}

}  // namespace reticulum
}  // namespace meshlark
