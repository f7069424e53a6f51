// The tools given paths and addresses they cannot use: each says which option, file, directory
// or interface is at fault and why, in words of its own rather than the file system's raw text,
// and exits with 1 (2 for a usage error).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

namespace fs = std::filesystem;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// A config for a stack that shares no instance and opens no interface but those given.
void write_quiet_config(const fs::path& dir, const std::string& interfaces = "") {
  fs::create_directories(dir);
  // The caller's interfaces text is appended straight after the [interfaces] header, so it must
  // already be indented as subsections, as the port-taken config below is.
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 2\n[interfaces]\n"
                                << interfaces;
}

}  // namespace

// Each directory made here is wrong in one way only, so each case's error can be traced to that
// one fault.
TEST(PathErrors, ToolsNameThePathAtFault) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string file = (dir / "file").string();
  // A regular file where a directory is expected: used both as a config directory and as a parent
  // of paths beneath it.
  std::ofstream(file) << "not a directory";
  const std::string quiet = (dir / "quiet").string();
  write_quiet_config(quiet);
  const std::string config_is_a_directory = (dir / "config-is-a-directory").string();
  // The config directory exists, but its config entry is itself a directory, so the read fails on
  // that entry.
  fs::create_directories(dir / "config-is-a-directory" / "config");
  const std::string identity_is_a_directory = (dir / "identity-is-a-directory").string();
  write_quiet_config(identity_is_a_directory);
  // A directory where the stack looks for its transport identity, which the server must report as
  // unreadable.
  fs::create_directories(dir / "identity-is-a-directory" / "storage" / "transport_identity");
  asio::io_context context;
  // Binding to port 0 lets the system pick a free port; the acceptor holds it until the test ends,
  // so the server's TCPServerInterface on that port fails with Address already in use.
  const asio::ip::tcp::acceptor taken(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  const std::string port_taken = (dir / "port-taken").string();
  write_quiet_config(port_taken,
                     "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                     "    listen_ip = 127.0.0.1\n    listen_port = " + taken_port + "\n");

  // Notes, not an identity: named by mistake, refused and left as they are.
  const std::string notes = (dir / "notes.txt").string();
  // Counting the newline, "remember the milk\n" is 18 bytes, the figure the refusal message quotes
  // against the 64 of a private key.
  const std::string notes_text = "remember the milk\n";
  std::ofstream(notes) << notes_text;
  const std::string refused_notes = "The identity file " + notes +
                                    " holds no identity (it holds 18 bytes, not the 64 of a private key). It was "
                                    "left as it is: name another file, or move this one away to have a new "
                                    "identity made there\n";
  // A config directory name with a typo: an error, and nothing is made there.
  const std::string typo = (dir / "reticlum").string();
  // Shared tail of the missing-directory message; each case prefixes it with the program name and
  // the source of the path, either "--config" or "RNS_CONFIG_PATH".
  const std::string missing_config = " names the config directory " + typo +
                                     ", which does not exist: correct the name, or create the directory to keep a "
                                     "new configuration there\n";

  // One program run with its arguments, extra environment, expected exit status and expected
  // standard error.
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int status;
    std::string error;  // the whole of standard error; for usage errors a line of it
  };
  // Status 1 cases give the whole of standard error; status 2 cases give a line that must appear
  // in the usage output.
  const std::vector<Case> cases = {
      {MESHLARK_SERVER_PATH, {"80", "--config", file}, {}, 1,
       "meshlark-server: Cannot create the config directory " + file + ": a file of that name is in the way\n"},
      {MESHLARK_CLIENT_PATH, {kHash, "80", "--config", file + "/sub"}, {}, 1,
       "meshlark-client: --config names the config directory " + file + "/sub, which does not exist: correct the "
       "name, or create the directory to keep a new configuration there\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", config_is_a_directory}, {}, 1,
       "meshlark-server: could not read " + config_is_a_directory + "/config: it is a directory\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", identity_is_a_directory}, {}, 1,
       "meshlark-server: Cannot read the identity file " + identity_is_a_directory +
           "/storage/transport_identity: it is a directory\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", quiet, "--identity", file + "/key"}, {}, 1,
       "meshlark-server: Cannot read the identity file " + file + "/key: " + file + " is a file, not a directory\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", quiet, "--identity", quiet}, {}, 1,
       "meshlark-server: Cannot read the identity file " + quiet + ": it is a directory\n"},
      {MESHLARK_CLIENT_PATH, {kHash, "80", "--config", quiet, "--identity", file + "/sub/key"}, {}, 1,
       "meshlark-client: Cannot create the directory " + file + "/sub for the identity file " + file +
           "/sub/key: " + file + " is a file, not a directory\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", port_taken}, {}, 1,
       "meshlark-server: The interface \"TCP Server\" could not be created: Could not bind "
       "TCPServerInterface[TCP Server/127.0.0.1:" + taken_port + "]: Address already in use\n"},
      {MESHLARK_SERVER_PATH, {"80"}, {{"RNS_CONFIG_PATH", ""}}, 1,
       "meshlark-server: RNS_CONFIG_PATH is set but empty; unset it or name a config directory\n"},
      {MESHLARK_SERVER_PATH, {"80", "--config", ""}, {}, 2, "--config: the config directory path is empty"},
      {MESHLARK_CLIENT_PATH, {kHash, "80", "--config", ""}, {}, 2, "--config: the config directory path is empty"},
      {MESHLARK_STATUS_PATH, {"--config", ""}, {}, 2, "--config: the config directory path is empty"},
      {MESHLARK_SERVER_PATH, {"80", "--config", quiet, "--identity", notes}, {}, 1, "meshlark-server: " + refused_notes},
      {MESHLARK_CLIENT_PATH, {kHash, "80", "--config", quiet, "--identity", notes}, {}, 1,
       "meshlark-client: " + refused_notes},
      {MESHLARK_SERVER_PATH, {"80", "--config", typo}, {}, 1, "meshlark-server: --config" + missing_config},
      {MESHLARK_CLIENT_PATH, {kHash, "80"}, {{"RNS_CONFIG_PATH", typo}}, 1,
       "meshlark-client: RNS_CONFIG_PATH" + missing_config},
      {MESHLARK_STATUS_PATH, {"--config", typo}, {}, 1, "meshlark-status: --config" + missing_config},
  };
  // HOME always points into the temporary directory, so any default config directory a program
  // derives lands there and not in the real home.
  for (const auto& c : cases) {
    auto environment = c.environment;
    // emplace leaves a HOME already in the case's environment as it is; no case sets one.
    environment.emplace("HOME", home);
    const Finished run = run_to_end(c.program, c.arguments, environment, 30s);
    SCOPED_TRACE(fs::path(c.program).filename().string() + " " + testing::PrintToString(c.arguments));
    EXPECT_EQ(run.status, c.status) << run.err;
    // Usage errors print more than the one line expected, so only its presence is checked.
    if (c.status == 2) {
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.error);
    }
    // Every failure is reported on standard error alone; standard output stays empty.
    EXPECT_EQ(run.out, "");
  }
  // The notes file named as an identity must still hold its original 18 bytes after both refusals.
  std::ifstream kept(notes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), notes_text);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // A name such as "notes.txt.tmp" or "notes.txt.bak" would fail here: no file may be written
    // beside the notes.
    EXPECT_TRUE(name == "notes.txt" || !name.starts_with("notes.txt")) << name << ": nothing is written beside them";
  }
  // Neither the server, the client nor the status tool may create the misspelt config directory.
  EXPECT_FALSE(fs::exists(typo));
}

TEST(PathErrors, ARefusedPermissionIsNamed) {
  // Root bypasses the permission bits set below, so the expected refusal could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  // Owner read and execute only: the directory can be listed and entered, but nothing can be
  // created in it, so making .reticulum there fails.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // A named config directory must exist; the default one is made on a first run, here in a home
  // the program may not write.
  const Finished run = run_to_end(MESHLARK_SERVER_PATH, {"80"}, {{"HOME", locked.string()}}, 30s);
  // Write permission is given back straight after the run, before any expectation is checked.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "meshlark-server: Cannot create the config directory " + (locked / ".reticulum").string() +
                         ": permission denied\n");
}
