// The identity file of a client or server: created once in the reference's format with
// owner-only access, then loaded; a file that holds no identity is kept aside before a new one
// is made, and one that cannot be read is an error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "meshlark/client/http_client.h"
#include "meshlark/reticulum/identity_store.h"
#include "meshlark/server/http_server.h"
#include "support/http_stacks.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777u;
}

}  // namespace

TEST(IdentityStore, DefaultPathIsUnderHomeAndEmptyMeansDefault) {
  TemporaryHome home;
  const std::string expected = (home.dir() / ".meshlark" / "identity").string();
  EXPECT_EQ(meshlark::_default_identity_path(), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default(std::nullopt), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default(""), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default("mine"), "mine");
}

TEST(IdentityStore, CreatesPrivateDirectoriesAndFileThenLoadsTheSameIdentity) {
  TemporaryHome home;
  const fs::path path = home.dir() / "a" / "b" / "identity";
  const auto created = meshlark::reticulum::load_or_create_identity(path.string());
  EXPECT_EQ(mode_of(home.dir() / "a"), 0700u);
  EXPECT_EQ(mode_of(home.dir() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), 64u);  // the reference's identity file: the raw private key
  const auto loaded = meshlark::reticulum::load_or_create_identity(path.string());
  EXPECT_EQ(loaded.get_public_key(), created.get_public_key());
}

TEST(IdentityStore, FileWithoutAnIdentityIsKeptAsideWithAWarningBeforeANewOne) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", std::string(63, 'k')},
      {"too long", std::string(65, 'k')},
      {"text", "not a key"},
  };
  for (const auto& c : cases) {
    TemporaryHome home;
    CapturedLines lines;
    const fs::path path = home.dir() / "identity";
    std::ofstream(path, std::ios::binary) << c.content;
    const auto created = meshlark::reticulum::load_or_create_identity(path.string());
    EXPECT_EQ(RNS::Identity::from_file(path.string())->get_public_key(), created.get_public_key()) << c.name;

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home.dir().path())) {
      if (entry.path().filename().string().starts_with("identity.corrupt-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(kept[0].filename().string().size(), std::string("identity.corrupt-YYYYmmddTHHMMSS").size()) << c.name;
    std::ifstream old(kept[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), c.content) << c.name;
    const auto warnings = lines.err();
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with("Warning: The identity file " + path.string())) << warnings[0];
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];

    // Damaged again: the first copy stays, the second gets a name of its own.
    std::ofstream(path, std::ios::binary) << "again";
    meshlark::reticulum::load_or_create_identity(path.string());
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(home.dir().path())) {
      copies += entry.path().filename().string().starts_with("identity.corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(copies, 2u) << c.name;
  }
}

TEST(IdentityStore, UnreadableFileIsAnErrorNamingItAndIsLeftAlone) {
  TemporaryHome home;
  const fs::path directory = home.dir() / "a-directory";
  fs::create_directory(directory);
  const fs::path locked = home.dir() / "locked";
  std::ofstream(locked, std::ios::binary) << std::string(64, 'k');
  fs::permissions(locked, fs::perms::none);
  std::vector<fs::path> unreadable = {directory};
  if (::geteuid() != 0) unreadable.push_back(locked);  // root reads it all the same

  for (const auto& path : unreadable) {
    try {
      meshlark::reticulum::load_or_create_identity(path.string());
      ADD_FAILURE() << "no error for " << path;
    } catch (const meshlark::RuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find("Cannot read the identity file " + path.string()), std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dir().path()), fs::directory_iterator()), 2);
}

TEST(IdentityStore, ProgramsCreatingTogetherAgreeOnOneKey) {
  TemporaryHome home;
  const fs::path path = home.dir() / "identity";
  std::vector<std::future<meshlark::Bytes>> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(std::async(std::launch::async, [&] {
      return meshlark::reticulum::load_or_create_identity(path.string()).get_public_key();
    }));
  }
  std::vector<meshlark::Bytes> held;
  for (auto& key : keys) held.push_back(key.get());
  const auto stored = RNS::Identity::from_file(path.string())->get_public_key();
  for (const auto& key : held) EXPECT_EQ(key, stored);
}

TEST(IdentityStore, BareFileNameGoesToTheWorkingDirectory) {
  TemporaryHome home;
  const auto previous = fs::current_path();
  fs::current_path(home.dir().path());
  meshlark::reticulum::load_or_create_identity("bare-identity");
  EXPECT_TRUE(fs::exists(home.dir() / "bare-identity"));
  fs::current_path(previous);
}

TEST(IdentityStore, ClientHoldsItsIdentityServerReloadsOnEveryCall) {
  TemporaryHome home;
  const fs::path path = home.dir() / "shared";
  meshlark::HttpClient client(meshlark::Bytes(16, 1), 80, path.string());
  const auto first = client._load_or_create_identity();
  fs::remove(path);
  EXPECT_EQ(client._load_or_create_identity().get_public_key(), first.get_public_key());
  EXPECT_FALSE(fs::exists(path));  // held: the file was not touched again

  meshlark::HttpServer server(80, path.string());
  const auto served = server._load_or_create_identity();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(server._load_or_create_identity().get_public_key(), served.get_public_key());
  EXPECT_NE(served.get_public_key(), first.get_public_key());
}
