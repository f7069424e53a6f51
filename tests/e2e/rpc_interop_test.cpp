// The shared instance's control socket against the reference: its tools (rnstatus, rnpath,
// rnprobe) and programs reading our instance, and meshlark-status and our programs reading its
// rnsd. The same instance must show the same figures in both tools. Skipped without the reference.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/instance_with_neighbour.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/rns_peer.py";

class RpcInterop : public ::testing::Test, protected InstanceWithNeighbour {
 protected:
  void SetUp() override {
    auto found = reference_python();
    if (!found) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
    reference = *found;
  }

  Finished reference_tool(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-m", "RNS.Utilities." + tool, "--config", instance_dir.str()});
    return run_to_end(reference.python, arguments, reference.environment, 60s);
  }

  // rnstatus and meshlark-status side by side: the same text but for the moment of the uptime.
  // Traffic may move between the two runs, so a few rounds are allowed to find a quiet one.
  void expect_same_status(const std::vector<std::string>& arguments) {
    static const std::regex uptime(" Uptime is [^,\n]*");
    std::string theirs;
    std::string ours;
    for (int round = 0; round < 5; ++round) {
      const Finished reference_run = reference_tool("rnstatus", arguments);
      const Finished our_run = status(arguments);
      ASSERT_EQ(reference_run.status, 0) << reference_run.out << reference_run.err;
      ASSERT_EQ(our_run.status, 0) << our_run.err;
      theirs = std::regex_replace(reference_run.out, uptime, " Uptime is (now)");
      ours = std::regex_replace(our_run.out, uptime, " Uptime is (now)");
      if (theirs == ours) break;
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours.find("Traffic   : ↑"), std::string::npos) << ours;
  }

  static void expect_no_rpc_error(const Finished& run) {
    for (const std::string& text : {run.out, run.err}) {
      EXPECT_EQ(text.find("RPC"), std::string::npos) << text;
      EXPECT_EQ(text.find("rror"), std::string::npos) << text;
    }
  }

  ReferencePython reference;
};

}  // namespace

TEST_F(RpcInterop, ReferenceToolsReadOurInstance) {
  ChildProcess server(MESHLARK_SERVER_PATH, {"8080", "--config", instance_dir.str()}, {{"HOME", home.str()}});
  const auto served = server.wait_for_error_line("Destination hash: ", 20s);
  ASSERT_TRUE(served) << server.errors();
  ASSERT_TRUE(start_neighbour()) << failure;

  expect_same_status({});
  expect_same_status({"-l"});

  const Finished table = reference_tool("rnpath", {"-t"});
  EXPECT_EQ(table.status, 0) << table.out << table.err;
  EXPECT_EQ(table.out, status({"-p"}).out);
  EXPECT_NE(table.out.find("<" + neighbour_destination + "> is 1 hop  away"), std::string::npos) << table.out;

  const Finished to_neighbour = reference_tool("rnpath", {neighbour_destination});
  EXPECT_EQ(to_neighbour.status, 0) << to_neighbour.out;
  EXPECT_NE(to_neighbour.out.find("Path found, destination <" + neighbour_destination + "> is 1 hop away via <" +
                                  neighbour_destination + "> on TCPInterface[Client on TCP Server/127.0.0.1:"),
            std::string::npos)
      << to_neighbour.out;
  const Finished to_server = reference_tool("rnpath", {*served});
  EXPECT_EQ(to_server.status, 0) << to_server.out;
  EXPECT_NE(to_server.out.find("is 0 hops away via <"), std::string::npos) << to_server.out;
  EXPECT_NE(to_server.out.find("> on Shared Instance[rns/" + instance_name + "]"), std::string::npos) << to_server.out;

  const auto stats = nlohmann::json::parse(status({"--json"}).out);
  const std::string probe = stats.at("probe_responder");
  const Finished probed = reference_tool("rnprobe", {"rnstransport.probe", probe});
  EXPECT_EQ(probed.status, 0) << probed.out << probed.err;
  EXPECT_NE(probed.out.find("Valid reply from <" + probe + ">"), std::string::npos) << probed.out;

  // A reference program attached to our instance opens a link through it: it asks the instance
  // for the first-hop timeout and marks the identity it recalls as used, without complaint.
  const Finished fetched = run_to_end(
      reference.python,
      {kPeerScript, "fetch", "--config", instance_dir.str(), "--destination", neighbour_destination, "--send", "1000"},
      reference.environment, 90s);
  EXPECT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  for (const Finished* run : {&table, &to_neighbour, &to_server, &probed, &fetched}) expect_no_rpc_error(*run);
  EXPECT_EQ(server.errors().find("RPC"), std::string::npos) << server.errors();
}

TEST_F(RpcInterop, OurToolsAndProgramsReadTheReferenceDaemon) {
  ChildProcess daemon(reference.python,
                      {"-c", "import sys; sys.argv=['rnsd','--config','" + instance_dir.str() +
                                 "']; from RNS.Utilities.rnsd import main; main()"},
                      reference.environment);
  bool up = false;
  for (int attempt = 0; attempt < 60 && !up; ++attempt) {
    up = status({}).status == 0;
    if (!up) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(up) << daemon.output() << daemon.errors();
  ASSERT_TRUE(start_neighbour()) << failure;

  expect_same_status({"-l"});
  EXPECT_EQ(status({"-p"}).out, reference_tool("rnpath", {"-t"}).out);

  // Our program attached to the daemon asks it over RPC (first-hop timeout, destination use)
  // while it links to the neighbour through it.
  const Finished fetched = run_to_end(
      RNS_PEER_PATH, {"fetch", "--config", instance_dir.str(), "--destination", neighbour_destination, "--send", "1000"},
      {}, 90s);
  EXPECT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  expect_no_rpc_error(fetched);
  daemon.terminate();
  EXPECT_EQ(daemon.output().find("RPC"), std::string::npos) << daemon.output();
}
