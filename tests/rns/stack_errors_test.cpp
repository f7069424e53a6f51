// The stack's one error root: what it throws on purpose is an RNS::Error and, at once, the std
// exception of its family; and the reasons its file errors give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config_dir.h"
#include "rns/error.h"
#include "rns/identity.h"
#include "rns/identity_file.h"
#include "rns/msgpack.h"
#include "rns/reticulum.h"
#include "support/error_roots.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::throws_a;

}  // namespace

// Each entry gives the exact message, an action and the std type its exception must also be. The
// helper is instantiated with RNS::Error as the common root.
TEST(Errors, EveryFailureIsAnRnsErrorAndItsStdFamily) {
  TempDir dir;
  // A regular file named "file" makes any path through it fail because a file stands where a
  // directory should.
  std::ofstream(dir / "file") << "x";
  testing_support::expect_rooted_failures<RNS::Error>({
      {"non-hexadecimal character in hex text", [] { (void)RNS::from_hex("0g"); },
       throws_a<std::invalid_argument>},
      {"identity private key must be 64 bytes, got 3", [] { (void)RNS::Identity::from_bytes(RNS::Bytes(3)); },
       throws_a<std::invalid_argument>},
      {"identity " + RNS::Identity::from_public_key(RNS::Bytes(64, 1)).hexhash() + " holds no private key",
       [] { (void)RNS::Identity::from_public_key(RNS::Bytes(64, 1)).get_private_key(); },
       throws_a<std::logic_error>},
      {"No Reticulum stack is running; create an RNS::Reticulum first", [] { (void)RNS::Reticulum::instance(); },
       throws_a<std::logic_error>},
      {"msgpack: 1 bytes follow the value at byte 1", [] { (void)RNS::unpack(RNS::Bytes{0xc0, 0xc0}); },
       throws_a<std::runtime_error>},
      {"The config directory path is empty", [] { (void)RNS::find_config_dir(fs::path()); },
       throws_a<std::invalid_argument>},
      {"Cannot read the identity file " + (dir / "file" / "key").string() + ": " + (dir / "file").string() +
           " is a file, not a directory",
       [&] { (void)RNS::load_or_create_identity_file(dir / "file" / "key", {}); }, throws_a<RNS::FileError>},
  });
}

// The same error code must give different reasons depending on what actually exists at the path.
TEST(Errors, PathFailuresNameWhatIsInTheWay) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "directory");
  struct Case {
    fs::path path;
    std::errc error;
    std::string reason;
  };
  // For example, file_exists names the file in the way at dir/file, but at dir/directory there is
  // no file to name, so it falls back to the system message.
  const std::vector<Case> cases = {
      {dir / "file", std::errc::file_exists, "a file of that name is in the way"},
      {dir / "file", std::errc::not_a_directory, "a file of that name is in the way"},
      {dir / "file" / "a" / "b", std::errc::not_a_directory, (dir / "file").string() + " is a file, not a directory"},
      {dir / "missing" / "key", std::errc::no_such_file_or_directory,
       "the directory " + (dir / "missing").string() + " does not exist"},
      {dir / "directory", std::errc::is_a_directory, "it is a directory"},
      {dir / "directory" / "key", std::errc::permission_denied, "permission denied"},
      {dir / "directory" / "key", std::errc::read_only_file_system, "the file system is read-only"},
      {fs::path(), std::errc::invalid_argument, "the path is empty"},
      // Nothing in the way to name: the system's own words.
      {dir / "directory", std::errc::file_exists, std::make_error_code(std::errc::file_exists).message()},
      {dir / "directory" / "key", std::errc::io_error, std::make_error_code(std::errc::io_error).message()},
  };
  // The path is printed on a mismatch to show which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(RNS::describe_path_failure(c.path, std::make_error_code(c.error)), c.reason) << c.path;
  }
}
