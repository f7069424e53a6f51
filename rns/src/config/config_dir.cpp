/*
 * Locates a Reticulum config directory, builds its directory tree, gives it a default config file
 * when it has none, then reads that config. open_config_dir runs the steps in order.
 * find_config_dir picks the directory, and ConfigPaths derives every path from it. create_layout
 * makes the directories, write_default_config adds the file only when none exists, and
 * Config::from_file parses whatever file is then in place. The default text is one raw string
 * literal, returned by default_config_text and written byte for byte.
 */
#include "config/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "rns/error.h"

namespace RNS {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultConfig = R"(# Reticulum configuration, written when this directory was first used.
# Change what you need, then restart the programs that use this directory.
# "rnsd --exampleconfig" prints a longer example covering every interface type.


[reticulum]

  # A transport node routes traffic for other peers, rebroadcasts announces and
  # answers path requests. Turn it on only for machines that stay on and stay put.

  enable_transport = False

  # The first program to start becomes the shared instance: it opens the
  # interfaces below, and programs started later on this machine reach the
  # network through it over a local socket.

  share_instance = Yes

  # Separate shared instances on one machine need separate names. Where domain
  # sockets exist, the name selects the local socket.

  instance_name = default

  # Without domain sockets, a shared instance and its control channel listen on
  # these local TCP ports instead; give every instance its own pair.

  # shared_instance_port = 37428
  # instance_control_port = 37429

  # Use local TCP for the shared instance even where domain sockets exist.

  # shared_instance_type = tcp

  # Collect the interfaces that other transport instances publish on the network.

  # discover_interfaces = No

  # Stop the whole program when an interface fails beyond recovery, for example
  # when its device is unplugged. Off unless set.

  # panic_on_interface_error = No

  # Drop announces from identities on published blackhole lists. Useful for
  # public gateways into large networks; the source below is one example.

  # blackhole_sources = 521c87a83afb8f29e4455e77930b973b


[logging]

  # How much to log, from 0 to 8:
  #   0  critical events only    5  verbose
  #   1  errors                  6  debug
  #   2  warnings                7  path changes
  #   3  notices                 8  everything
  #   4  information (the level set here)

  loglevel = 4


[interfaces]

  # Each [[section]] below is one interface, shown under its section name.
  # This one finds other Reticulum nodes on the local network segments over
  # IPv6 link-local UDP; it needs no routers or DHCP, only link-local IPv6,
  # which almost every operating system enables by default.

  [[Default Interface]]
    type = AutoInterface
    enabled = Yes
)";

// Any filesystem error counts as no config here, so an unreadable candidate is passed over and the
// search goes on to the next one.
bool holds_config(const fs::path& dir) {
  std::error_code ignored;
  return fs::is_directory(dir, ignored) && fs::is_regular_file(dir / "config", ignored);
}

}  // namespace

// Every path hangs off configdir and is built in member declaration order, so storagepath is ready
// before cachepath, and cachepath before announcepath.
ConfigPaths::ConfigPaths(fs::path dir)
    : configdir(std::move(dir)),
      configpath(configdir / "config"),
      storagepath(configdir / "storage"),
      cachepath(storagepath / "cache"),
      announcepath(cachepath / "announces"),
      resourcepath(storagepath / "resources"),
      identitypath(storagepath / "identities"),
      blackholepath(storagepath / "blackhole"),
      interfacepath(configdir / "interfaces") {}

// A set HOME wins even when it is empty; only an unset HOME falls back to the password database,
// and a missing entry there is an error.
fs::path user_home_directory() {
  std::string home;
  if (const char* variable = std::getenv("HOME")) {
    home = variable;
  } else {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) throw RuntimeError("cannot find the home directory: HOME is not set");
    home = entry->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home.empty() ? fs::path("/") : fs::path(home);
}

fs::path find_config_dir(const std::optional<fs::path>& configdir, const fs::path& home, const fs::path& system_dir) {
  // A given but empty path is refused rather than treated as absent; any other given path is used
  // as is, without checking that it exists.
  if (configdir && configdir->empty()) throw InvalidArgumentError("The config directory path is empty");
  if (configdir) return *configdir;
  if (holds_config(system_dir)) return system_dir;
  if (fs::path user_config = home / ".config" / "reticulum"; holds_config(user_config)) return user_config;
  return home / ".reticulum";
}

void create_layout(const ConfigPaths& paths) {
  // create_directories also makes missing parents and reports no error for a directory already
  // there, so a second start passes through quietly.
  for (const fs::path* dir : {&paths.configdir, &paths.storagepath, &paths.cachepath, &paths.resourcepath,
                              &paths.identitypath, &paths.blackholepath, &paths.interfacepath, &paths.announcepath}) {
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error) {
      // Only the message wording depends on which directory failed; FileError carries the path and
      // the error code either way.
      const char* what = dir == &paths.configdir ? "the config directory " : "the directory ";
      throw FileError("Cannot create " + std::string(what) + dir->string() + ": " + describe_path_failure(*dir, error),
                      *dir, error);
    }
  }
}

std::string_view default_config_text() { return kDefaultConfig; }

bool write_default_config(const ConfigPaths& paths) {
  std::error_code error;
  // An error from exists leaves it returning false, so the write is tried and any real problem
  // surfaces there.
  if (fs::exists(paths.configpath, error)) return false;
  // Written beside the target and linked into place, so no reader sees half a file and a
  // config that appears meanwhile is never replaced.
  fs::path temporary = paths.configpath;
  // The process id in the name keeps two processes starting together from writing the same
  // temporary file.
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << kDefaultConfig;
    file.close();
    // Checked after close so that a failure to flush the last bytes is caught too; the stream
    // gives no errno, so a generic I/O error code is reported.
    if (!file) {
      const std::error_code failure = std::make_error_code(std::errc::io_error);
      fs::remove(temporary, error);
      throw FileError("Cannot write the default config file " + temporary.string() + ": " +
                          describe_path_failure(temporary, failure),
                      temporary, failure);
    }
  }
  int linked = ::link(temporary.c_str(), paths.configpath.c_str());
  // errno is saved at once because the remove below may change it.
  int link_error = errno;
  // The temporary name is removed whether or not the link worked; after a successful link the file
  // lives on under configpath.
  fs::remove(temporary, error);
  if (linked == 0) return true;
  // EEXIST means another process placed a config first; that file is kept and false is returned,
  // as for a file that already existed.
  if (link_error == EEXIST) return false;
  const std::error_code failure(link_error, std::generic_category());
  throw FileError("Cannot create the default config file " + paths.configpath.string() + ": " +
                      describe_path_failure(paths.configpath, failure),
                  paths.configpath, failure);
}

ConfigDirectory open_config_dir(const std::optional<fs::path>& configdir, const fs::path& home,
                                const fs::path& system_dir) {
  // The config is read from configpath whether it was just written or already there.
  ConfigPaths paths(find_config_dir(configdir, home, system_dir));
  create_layout(paths);
  bool wrote = write_default_config(paths);
  return ConfigDirectory{paths, ReticulumConfig(Config::from_file(paths.configpath)), wrote};
}

}  // namespace RNS
