// Config directory search, layout and the default config file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config_dir.h"
#include "support/reference.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using RNS::ConfigPaths;

using testing_support::TempDir;

// Creates any missing parent directories first, so tests can write deep paths into a fresh
// temporary root.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

TEST(ConfigDir, FindsTheDirectoryInTheReferenceOrder) {
  // expected is relative to the temp root, and so is explicit_dir when it is set.
  struct Case {
    const char* what;
    std::vector<const char*> files;  // relative to the temp root; a trailing '/' makes a directory
    std::optional<const char*> explicit_dir;
    const char* expected;
  };
  // Together the cases fix the search order: an explicit directory, even one never created, then
  // etc when it holds a regular file named config, then home/.config/reticulum under the same
  // test, and home/.reticulum as the fallback.
  const Case cases[] = {
      {"an explicit directory wins", {"etc/config", "home/.config/reticulum/config"}, "elsewhere", "elsewhere"},
      {"the system directory, when it holds a config", {"etc/config", "home/.config/reticulum/config"}, std::nullopt, "etc"},
      {"then the user's .config", {"etc/", "home/.config/reticulum/config"}, std::nullopt, "home/.config/reticulum"},
      {"a `config` that is a directory does not count", {"etc/config/", "home/.config/reticulum/"}, std::nullopt, "home/.reticulum"},
      {"otherwise ~/.reticulum", {}, std::nullopt, "home/.reticulum"},
  };
  for (const auto& c : cases) {
    // A fresh root per case keeps the files of one case from steering the next.
    TempDir root;
    for (std::string file : c.files) {
      if (file.ends_with('/')) {
        fs::create_directories(root.path() / file);
      } else {
        write_file(root.path() / file, "[reticulum]\n");
      }
    }
    std::optional<fs::path> explicit_dir;
    if (c.explicit_dir) explicit_dir = root.path() / *c.explicit_dir;
    // Home and the system directory are passed in, so the search never touches the machine's real
    // directories.
    EXPECT_EQ(RNS::find_config_dir(explicit_dir, root.path() / "home", root.path() / "etc"), root.path() / c.expected) << c.what;
  }
}

TEST(ConfigDir, HomeDirectoryAsPythonExpandsTilde) {
  // HOME is saved and restored afterwards, or unset again if it was absent; the checks use EXPECT
  // so a failure cannot skip the restore.
  const char* saved = std::getenv("HOME");
  std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Trailing slashes are dropped, and an empty HOME gives the root directory.
  const std::pair<const char*, const char*> cases[] = {{"/home/alice", "/home/alice"}, {"/home/bob//", "/home/bob"}, {"", "/"}};
  for (const auto& [home, expected] : cases) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(RNS::user_home_directory(), fs::path(expected)) << home;
  }
  if (original) {
    ::setenv("HOME", original->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(ConfigDir, CreatesTheReferenceLayout) {
  TempDir root;
  ConfigPaths paths(root.path() / "fresh");
  RNS::create_layout(paths);
  // A second call over an existing layout must succeed and leave it as it was.
  RNS::create_layout(paths);  // again, over what exists
  // The empty entry checks the config directory itself.
  for (const char* dir : {"", "storage", "storage/cache", "storage/cache/announces", "storage/resources", "storage/identities",
                          "storage/blackhole", "interfaces"}) {
    EXPECT_TRUE(fs::is_directory(root.path() / "fresh" / dir)) << dir;
  }
  EXPECT_EQ(paths.configpath, root.path() / "fresh" / "config");
  EXPECT_EQ(paths.announcepath, root.path() / "fresh" / "storage" / "cache" / "announces");

  ConfigPaths blocked(root.path() / "blocked");
  // A regular file at storagepath blocks that directory, and the error must name the path and say
  // why.
  write_file(blocked.storagepath, "a file where a directory belongs");
  try {
    RNS::create_layout(blocked);
    ADD_FAILURE() << "a file in the way went unnoticed";
  } catch (const RNS::FileError& error) {
    EXPECT_EQ(error.path(), blocked.storagepath);
    EXPECT_EQ(std::string(error.what()),
              "Cannot create the directory " + blocked.storagepath.string() + ": a file of that name is in the way");
  }
}

TEST(ConfigDir, WritesTheDefaultConfigOnceAndReadsItBack) {
  TempDir root;
  ConfigPaths paths(root.path());
  // write_default_config returns true only when it wrote the file; the second call finds it
  // present and returns false.
  ASSERT_TRUE(RNS::write_default_config(paths));
  EXPECT_EQ(read_file(paths.configpath), RNS::default_config_text());
  EXPECT_FALSE(RNS::write_default_config(paths));

  RNS::ReticulumConfig config(RNS::Config::from_file(paths.configpath));
  EXPECT_FALSE(config.enable_transport);
  EXPECT_TRUE(config.share_instance);
  EXPECT_EQ(config.instance_name, "default");
  EXPECT_EQ(config.resolve_loglevel(), 4);
  auto interfaces = config.interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].name, "Default Interface");
  EXPECT_EQ(interfaces[0].type, "AutoInterface");
  EXPECT_TRUE(interfaces[0].enabled);

  // The same examples the reference's default carries, commented out.
  const std::string text(RNS::default_config_text());
  for (const char* example : {"# shared_instance_port = 37428", "# instance_control_port = 37429", "# shared_instance_type = tcp",
                              "# discover_interfaces = No", "# panic_on_interface_error = No", "# blackhole_sources = "}) {
    EXPECT_NE(text.find(example), std::string::npos) << example;
  }
  // The commented-out examples add no keys: the reticulum section holds exactly these three, in
  // file order.
  EXPECT_EQ(config.config->section("reticulum")->keys(), (std::vector<std::string>{"enable_transport", "share_instance", "instance_name"}));

  write_file(paths.configpath, "[reticulum]\nenable_transport = yes\n");
  // An existing config, even a short one, is not overwritten.
  EXPECT_FALSE(RNS::write_default_config(paths));
  EXPECT_EQ(read_file(paths.configpath), "[reticulum]\nenable_transport = yes\n");
}

TEST(ConfigDir, OpensADirectoryAsTheReferenceDoesAtStart) {
  TempDir root;
  const fs::path dir = root.path() / "node";
  // open_config_dir creates the layout, writes the default config when none exists, and parses it,
  // as the checks on first show.
  auto first = RNS::open_config_dir(dir);
  EXPECT_TRUE(first.wrote_default_config);
  EXPECT_EQ(first.paths.configdir, dir);
  EXPECT_TRUE(fs::is_directory(first.paths.announcepath));
  EXPECT_EQ(first.config.interfaces().size(), 1u);
  EXPECT_FALSE(RNS::open_config_dir(dir).wrote_default_config);

  write_file(first.paths.configpath, "[reticulum]\n  share_instance = no\n[[oops]]]\n");
  try {
    RNS::open_config_dir(dir);
    ADD_FAILURE() << "a broken config was accepted";
  } catch (const RNS::ConfigError& error) {
    EXPECT_EQ(error.line(), 3);
  }
}

// Converts a parsed section to the shape ConfigObj's dict() prints as JSON: lists become arrays,
// other values strings, and child sections nested objects keyed by name.
nlohmann::json to_json(const RNS::ConfigSection& section) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& key : section.keys()) {
    const auto* value = section.find_value(key);
    out[key] = value->is_list() ? nlohmann::json(value->items()) : nlohmann::json(value->text());
  }
  for (const auto* child : section.sections()) out[child->name()] = to_json(*child);
  return out;
}

// Our default file must mean the same to the reference's ConfigObj; checked when the reference
// source is on this machine (RNS_REFERENCE_PATH).
TEST(ConfigDir, ReferenceConfigObjReadsTheDefaultIdentically) {
  const auto reference = testing_support::reference_python();
  if (!reference) GTEST_SKIP() << "RNS_REFERENCE_PATH does not name the reference's source";
  // The script below loads the reference's own configobj.py from this path instead of importing an
  // installed package.
  const fs::path configobj = *testing_support::reference_source() / "RNS" / "vendor" / "configobj.py";
  const fs::path python = reference->python;
  TempDir root;
  ConfigPaths paths(root.path());
  ASSERT_TRUE(RNS::write_default_config(paths));

  const std::string script =
      "import importlib.util, json, sys\n"
      "found = importlib.util.spec_from_file_location('configobj', sys.argv[1])\n"
      "module = importlib.util.module_from_spec(found); found.loader.exec_module(module)\n"
      "print(json.dumps(module.ConfigObj(sys.argv[2]).dict()))\n";
  write_file(root.path() / "read.py", script);
  // timeout bounds the child process at 60 seconds, so a stuck interpreter cannot hang the test
  // run.
  const std::string command = "timeout 60 " + python.string() + " " + (root.path() / "read.py").string() + " " +
                              configobj.string() + " " + paths.configpath.string();
  // pclose is the deleter, so the pipe is closed and the child reaped on every exit, including a
  // failing ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  ASSERT_FALSE(output.empty()) << command;

  // Both sides are compared as parsed JSON values, so the key order and formatting of the script's
  // output do not matter.
  EXPECT_EQ(nlohmann::json::parse(output), to_json(RNS::Config::from_file(paths.configpath).root()));
}

}  // namespace
