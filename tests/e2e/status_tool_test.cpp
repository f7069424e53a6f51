// meshlark-status as a process, asking meshlark-server running as the shared instance (with a
// neighbour behind its TCP interface), and failing clearly where no instance runs.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "rns/identity.h"
#include "support/child_process.h"
#include "support/instance_with_neighbour.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Appends --config with the given directory after the caller's own arguments, so positional
// options stay first. It passes no environment entries and allows up to 30 seconds.
Finished run_status(const TempDir& config, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--config", config.str()});
  return run_to_end(MESHLARK_STATUS_PATH, arguments, {}, 30s);
}

// Each test runs against a meshlark-server started on the fixture's instance_dir with HOME set to
// its home. The neighbour is started only once the server has printed its destination hash. An
// assertion failing inside SetUp stops the test before its body, showing the server's stderr or
// the neighbour's failure text.
class StatusTool : public ::testing::Test, protected InstanceWithNeighbour {
 protected:
  void SetUp() override {
    server = std::make_unique<ChildProcess>(MESHLARK_SERVER_PATH,
                                            std::vector<std::string>{"8080", "--config", instance_dir.str()},
                                            std::map<std::string, std::string>{{"HOME", home.str()}});
    ASSERT_TRUE(server->wait_for_error_line("Destination hash: ", 20s)) << server->errors();
    ASSERT_TRUE(start_neighbour()) << failure;
  }

  std::unique_ptr<ChildProcess> server;
};

}  // namespace

TEST_F(StatusTool, ShowsTheInstancesInterfacesPathsAndLinks) {
  // -p prints the path table. The neighbour's destination is both the target and the next hop, and
  // the text holds two spaces between "hop" and "away", matched exactly.
  const Finished paths = status({"-p"});
  EXPECT_EQ(paths.status, 0) << paths.err;
  // Only the part before the port is fixed here, so the connection is matched as a prefix.
  const std::string connection = "TCPInterface[Client on TCP Server/127.0.0.1:";
  EXPECT_NE(paths.out.find("<" + neighbour_destination + "> is 1 hop  away via <" + neighbour_destination + "> on " +
                           connection),
            std::string::npos)
      << paths.out;

  const Finished shown = status({"-l"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  const std::string listener = "TCPServerInterface[TCP Server/127.0.0.1:" + std::to_string(port) + "]";
  // Every fragment starts with a newline and one space, so it must begin an interface block. Each
  // stops at the traffic arrow because the byte counts after it vary.
  for (const std::string& expected :
       {"\n Shared Instance[rns/" + instance_name + "]\n    Status    : Up\n    Serving   : 0 programs\n" +
            "    Rate      : 1.00 Gbps\n    Traffic   : ↑",
        "\n " + listener + "\n    Status    : Up\n    Clients   : 1\n    Mode      : Full\n" +
            "    Rate      : 10.00 Mbps\n    Traffic   : ↑",
        std::string("\n Transport Instance <"), std::string(" Probe responder at <"),
        std::string(", 0 entries in link table\n")}) {
    EXPECT_NE(shown.out.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << shown.out;
  }
  // With -l alone the spawned connection is hidden; -a adds it as its own block.
  EXPECT_EQ(shown.out.find(connection), std::string::npos) << "spawned connections show only with -a";
  EXPECT_NE(status({"-a"}).out.find("\n " + connection), std::string::npos);

  const Finished json = status({"--json", "-l"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto stats = nlohmann::json::parse(json.out);
  EXPECT_EQ(stats.at("link_count"), 0);
  // The probe responder's hash is a 32-character string.
  EXPECT_EQ(stats.at("probe_responder").get<std::string>().size(), 32u);
  std::vector<std::string> names;
  // The interfaces come in a fixed order: the shared instance first, then the TCP listener.
  for (const auto& interface : stats.at("interfaces")) names.push_back(interface.at("name"));
  EXPECT_EQ(names.at(0), "Shared Instance[rns/" + instance_name + "]");
  EXPECT_EQ(names.at(1), listener);
  // The JSON path table is an array with exactly one entry, the neighbour, one hop away.
  const auto table = nlohmann::json::parse(status({"-p", "--json"}).out);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].at("hash"), neighbour_destination);
  EXPECT_EQ(table[0].at("hops"), 1);
}

TEST(StatusToolAlone, NoInstanceIsAClearErrorAndTheUsualOptionsWork) {
  TempDir never_used;
  // A fresh directory with no config and no storage gives exit 1, nothing on stdout, and the "has
  // run" message.
  const Finished nothing = run_status(never_used, {});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_NE(nothing.err.find("meshlark-status: no shared instance could be asked: No Reticulum instance has run"),
            std::string::npos)
      << nothing.err;

  // An instance ran here once and is gone now.
  TempDir stale;
  // A config plus a transport identity file in storage, with no process behind them. This turns
  // the error from "No Reticulum instance has run" into a refused connection.
  write_shared_instance_config(stale, {unique_instance_name("stale")});
  std::filesystem::create_directories(stale / "storage");
  ASSERT_TRUE(RNS::Identity().to_file((stale / "storage" / "transport_identity").string()));
  const Finished gone = run_status(stale, {});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Connection refused"), std::string::npos) << gone.err;

  // --version exits 0; an unknown option exits 2 and prints usage on stderr.
  const Finished version = run_to_end(MESHLARK_STATUS_PATH, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("meshlark-status ")) << version.out;
  const Finished usage = run_to_end(MESHLARK_STATUS_PATH, {"--no-such-option"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage: meshlark-status"), std::string::npos) << usage.err;
}
