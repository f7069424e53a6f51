// The identity file of a client or server: created once in the reference's format with
// owner-only access, then loaded; a file that holds no identity, or cannot be read, is an error
// and is left as it is.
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

// Stats the path and keeps only the permission bits, so file type and special bits drop out: a
// regular file with st_mode 0100600 yields 0600. A failed stat is recorded as a test failure, but
// the test goes on.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777u;
}

}  // namespace

// Both std::nullopt and an empty string select the default under the temporary home. Any other
// name, even a relative one, comes back unchanged.
TEST(IdentityStore, DefaultPathIsUnderHomeAndEmptyMeansDefault) {
  TemporaryHome home;
  const std::string expected = (home.dir() / ".meshlark" / "identity").string();
  EXPECT_EQ(meshlark::_default_identity_path(), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default(std::nullopt), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default(""), expected);
  EXPECT_EQ(meshlark::reticulum::identity_path_or_default("mine"), "mine");
}

// The first call creates both missing parent directories and the file. The second call on the same
// path must load that file and not replace it, so the public keys match.
TEST(IdentityStore, CreatesPrivateDirectoriesAndFileThenLoadsTheSameIdentity) {
  TemporaryHome home;
  const fs::path path = home.dir() / "a" / "b" / "identity";
  const auto created = meshlark::reticulum::load_or_create_identity(path.string());
  // Each directory made along the way is owner-only (0700), not only the last one.
  EXPECT_EQ(mode_of(home.dir() / "a"), 0700u);
  EXPECT_EQ(mode_of(home.dir() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), 64u);  // the reference's identity file: the raw private key
  const auto loaded = meshlark::reticulum::load_or_create_identity(path.string());
  EXPECT_EQ(loaded.get_public_key(), created.get_public_key());
}

// A path that names something else (notes, a page of a site) costs nothing: the file is refused,
// left as it was, and nothing is written beside it.
TEST(IdentityStore, FileWithoutAnIdentityIsRefusedAndLeftAsItIs) {
  // One refused file: its contents, and the reason that the error message must give in
  // parentheses.
  struct Case {
    std::string name;
    std::string content;
    std::string problem;
  };
  // The sizes are 0, 63, 65 and 9 bytes, so none has the 64 bytes of a private key.
  const std::vector<Case> cases = {
      {"empty", "", "it is empty"},
      {"truncated", std::string(63, 'k'), "it holds 63 bytes, not the 64 of a private key"},
      {"too long", std::string(65, 'k'), "it holds more than the 64 bytes of a private key"},
      {"text", "not a key", "it holds 9 bytes, not the 64 of a private key"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case lets the directory count below see only this case's file.
    TemporaryHome home;
    CapturedLines lines;
    const fs::path path = home.dir() / "notes.txt";
    std::ofstream(path, std::ios::binary) << c.content;
    // Mode 0640 is set on purpose: the check below proves the refused file was not switched to the
    // 0600 of a created identity.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    try {
      meshlark::reticulum::load_or_create_identity(path.string());
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const meshlark::RuntimeError& error) {
      const std::string message = error.what();
      // The whole message must match: the path, the case's problem, and the advice.
      EXPECT_EQ(message, "The identity file " + path.string() + " holds no identity (" + c.problem +
                             "). It was left as it is: name another file, or move this one away to have a new "
                             "identity made there");
    }
    std::ifstream kept(path, std::ios::binary);
    // The bytes are read back unchanged, so the file was neither truncated nor overwritten with a
    // new key.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.content) << c.name;
    EXPECT_EQ(mode_of(path), 0640u) << c.name;
    // Exactly one entry is left in the home: no temporary or replacement file was written beside
    // the refused one.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.dir().path()), fs::directory_iterator()), 1) << c.name;
    // The refusal reaches the caller only as the exception; nothing is printed to the error
    // stream.
    EXPECT_TRUE(lines.err().empty()) << c.name;
  }
}

TEST(IdentityStore, LoadedAndCreatedFilesAreKnownUnderEveryName) {
  TemporaryHome home;
  // The file is recognised by device, inode and size. stat follows symbolic links, so a hard link
  // or a symlink reports the same inode as its target.
  const auto is_identity_file = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return meshlark::reticulum::is_identity_file(status.st_dev, status.st_ino, static_cast<std::uint64_t>(status.st_size));
  };
  const fs::path created = home.dir() / "created";
  meshlark::reticulum::load_or_create_identity(created.string());
  const fs::path loaded = home.dir() / "loaded";
  // These files are written by RNS::Identity directly, not through the store, so the store does
  // not know them yet.
  ASSERT_TRUE(RNS::Identity().to_file(loaded.string()));
  const fs::path other = home.dir() / "other";
  ASSERT_TRUE(RNS::Identity().to_file(other.string()));
  // A valid key file becomes known only after load_or_create_identity has loaded it.
  EXPECT_FALSE(is_identity_file(loaded));
  meshlark::reticulum::load_or_create_identity(loaded.string());

  fs::create_hard_link(created, home.dir() / "hard link");
  fs::create_symlink(loaded, home.dir() / "symbolic link");
  for (const auto& name : {created, loaded, home.dir() / "hard link", home.dir() / "symbolic link"}) {
    EXPECT_TRUE(is_identity_file(name)) << name;
  }
  // other is never passed to the store, so it stays unknown even though it holds a valid key.
  EXPECT_FALSE(is_identity_file(other));
  // A file that holds no key under a key file's inode number (as a new file does once the system
  // gives it the number of a deleted key file) is an ordinary file: never refused for good.
  std::ofstream(loaded, std::ios::binary | std::ios::trunc) << "<h1>a page</h1>";
  // The page is rewritten in place on the same inode. Its 15 bytes no longer match a key's size,
  // so the symlink to it is no longer an identity file.
  EXPECT_FALSE(is_identity_file(home.dir() / "symbolic link"));
  // Key-sized filler on the same inode is enough to be recognised again: the test shows that the
  // content is not checked as a key.
  std::ofstream(loaded, std::ios::binary | std::ios::trunc) << std::string(RNS::Identity::KEYSIZE_BYTES, 'k');
  EXPECT_TRUE(is_identity_file(loaded));  // a key's size: kept from being served, to be safe
}

// Neither a directory nor a file without read permission may be replaced by a new identity. The
// error must name the path after "Cannot read the identity file".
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
  // Both entries are still there and no third one appeared: nothing was created in place of either
  // path.
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dir().path()), fs::directory_iterator()), 2);
}

TEST(IdentityStore, ProgramsCreatingTogetherAgreeOnOneKey) {
  TemporaryHome home;
  const fs::path path = home.dir() / "identity";
  std::vector<std::future<meshlark::Bytes>> keys;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race to create the same missing file. The lambda captures path by reference,
    // and path outlives the futures because every result is collected below.
    keys.push_back(std::async(std::launch::async, [&] {
      return meshlark::reticulum::load_or_create_identity(path.string()).get_public_key();
    }));
  }
  std::vector<meshlark::Bytes> held;
  for (auto& key : keys) held.push_back(key.get());
  const auto stored = RNS::Identity::from_file(path.string())->get_public_key();
  // Every thread must hold the key that ended up on disk. None may keep a key that another
  // thread's write replaced.
  for (const auto& key : held) EXPECT_EQ(key, stored);
}

TEST(IdentityStore, BareFileNameGoesToTheWorkingDirectory) {
  TemporaryHome home;
  const auto previous = fs::current_path();
  // A relative name resolves against the working directory. The test moves into the temporary home
  // and moves back afterwards.
  fs::current_path(home.dir().path());
  meshlark::reticulum::load_or_create_identity("bare-identity");
  EXPECT_TRUE(fs::exists(home.dir() / "bare-identity"));
  fs::current_path(previous);
}

TEST(IdentityStore, ClientHoldsItsIdentityServerReloadsOnEveryCall) {
  TemporaryHome home;
  const fs::path path = home.dir() / "shared";
  meshlark::HttpClient client(meshlark::Bytes(16, 1), 80, path.string());
  // The client keeps the identity from its first load. After the file is deleted, it still returns
  // the same key and does not write the file again.
  const auto first = client._load_or_create_identity();
  fs::remove(path);
  EXPECT_EQ(client._load_or_create_identity().get_public_key(), first.get_public_key());
  EXPECT_FALSE(fs::exists(path));  // held: the file was not touched again

  meshlark::HttpServer server(80, path.string());
  // The server reads the file on every call. With the file deleted, this call creates a new one,
  // so its key differs from the key the client holds.
  const auto served = server._load_or_create_identity();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(server._load_or_create_identity().get_public_key(), served.get_public_key());
  EXPECT_NE(served.get_public_key(), first.get_public_key());
}
