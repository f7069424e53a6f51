#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "rns/reticulum_config.h"

namespace RNS {

// The paths of a Reticulum config directory, named as RNS/Reticulum.py names them.
struct ConfigPaths {
  explicit ConfigPaths(std::filesystem::path configdir);

  std::filesystem::path configdir;
  std::filesystem::path configpath;     // configdir/config
  std::filesystem::path storagepath;    // configdir/storage
  std::filesystem::path cachepath;      // storage/cache
  std::filesystem::path announcepath;   // storage/cache/announces
  std::filesystem::path resourcepath;   // storage/resources
  std::filesystem::path identitypath;   // storage/identities
  std::filesystem::path blackholepath;  // storage/blackhole
  std::filesystem::path interfacepath;  // configdir/interfaces
};

// The user's home directory as Python's os.path.expanduser("~") finds it: $HOME when set,
// else the password database.
std::filesystem::path user_home_directory();

// Which directory a stack uses, in the reference's order (Reticulum.__init__):
//   1. `configdir`, when given (InvalidArgumentError when it is empty);
//   2. `system_dir` (/etc/reticulum) when it holds a file named `config`;
//   3. `home`/.config/reticulum when it holds a file named `config`;
//   4. `home`/.reticulum otherwise (created by create_layout).
// RNS_CONFIG_PATH is not read here; the tools turn it into `configdir`.
std::filesystem::path find_config_dir(const std::optional<std::filesystem::path>& configdir,
                                      const std::filesystem::path& home = user_home_directory(),
                                      const std::filesystem::path& system_dir = "/etc/reticulum");

// Creates the directories the reference creates at start (storage/, storage/cache/,
// storage/cache/announces/, storage/resources/, storage/identities/, storage/blackhole/,
// interfaces/), and configdir itself. Throws FileError naming the directory that cannot be made
// and what is in the way.
void create_layout(const ConfigPaths& paths);

// The config file a new directory gets: the reference's default settings (transport off, a
// shared instance named "default", log level 4, one enabled AutoInterface) with commented
// examples of the other common settings.
std::string_view default_config_text();

// Writes default_config_text() to paths.configpath unless a file is there; true when it wrote.
// Throws FileError when it cannot.
// The reference pauses 1.5 s after writing it, which is the caller's business.
bool write_default_config(const ConfigPaths& paths);

// A config directory made ready as the reference does at start: located (find_config_dir),
// laid out, given the default config file if it had none, and its config read. Throws
// InvalidArgumentError for an empty `configdir`, ConfigError for a config file that cannot be
// read or parsed, FileError when the directories or the default config file cannot be made.
struct ConfigDirectory {
  ConfigPaths paths;
  ReticulumConfig config;
  bool wrote_default_config;
};
ConfigDirectory open_config_dir(const std::optional<std::filesystem::path>& configdir,
                                const std::filesystem::path& home = user_home_directory(),
                                const std::filesystem::path& system_dir = "/etc/reticulum");

}  // namespace RNS
