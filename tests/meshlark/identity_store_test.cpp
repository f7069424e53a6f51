// The identity file of a client or server: created once in the reference's format with
// owner-only access, then loaded; a file that holds no identity is replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST(IdentityStore, FileWithoutAnIdentityIsReplaced) {
  TemporaryHome home;
  const fs::path path = home.dir() / "identity";
  std::ofstream(path) << "not a key";
  const auto created = meshlark::reticulum::load_or_create_identity(path.string());
  EXPECT_EQ(fs::file_size(path), 64u);
  EXPECT_EQ(RNS::Identity::from_file(path.string())->get_public_key(), created.get_public_key());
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
