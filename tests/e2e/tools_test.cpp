// The two command-line tools as separate processes joined over loopback TCP: the server's
// start-up and log lines, the client's output and exit statuses.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>

#include "support/child_process.h"
#include "support/http_stacks.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Passed as the server's first argument and the client's second, and compared with what the
// server's "listening" line reports.
constexpr const char* kHttpPort = "8080";

class Tools : public ::testing::Test {
 protected:
  // Both configs point at the same free port before the server starts. wait_for_error_line returns
  // the text after the prefix, so *listening is just "8080". The destination must then be exactly
  // 32 lowercase hex characters.
  void SetUp() override {
    tcp_port = free_tcp_port();
    write_tcp_server_config(server_dir, tcp_port);
    write_tcp_client_config(client_dir, tcp_port);
    server = std::make_unique<ChildProcess>(
        MESHLARK_SERVER_PATH, std::vector<std::string>{kHttpPort, "--config", server_dir.str()}, environment());
    const auto listening = server->wait_for_error_line("Server listening on HTTP.", 20s);
    ASSERT_TRUE(listening) << server->errors();
    EXPECT_EQ(*listening, kHttpPort);
    // The shorter wait is for the line that comes after the listening line.
    const auto hash = server->wait_for_error_line("Destination hash: ", 5s);
    ASSERT_TRUE(hash) << server->errors();
    destination = *hash;
    EXPECT_TRUE(std::regex_match(destination, std::regex("[0-9a-f]{32}"))) << destination;
  }

  // HOME in the test's own directory, so the default identity file stays there.
  std::map<std::string, std::string> environment() const { return {{"HOME", home.str()}}; }

  struct Run {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  // The extra variables are merged with std::map::insert, which keeps existing keys, so an extra
  // "HOME" would be ignored. Output and errors are read only after wait returns.
  Run client(std::vector<std::string> arguments, std::map<std::string, std::string> extra = {},
             std::chrono::seconds limit = 60s) {
    auto env = environment();
    env.insert(extra.begin(), extra.end());
    ChildProcess process(MESHLARK_CLIENT_PATH, arguments, env);
    Run run;
    run.status = process.wait(limit);
    run.out = process.output();
    run.err = process.errors();
    return run;
  }
  // --config goes after everything else, so the destination and port stay the first two arguments.
  std::vector<std::string> with_config(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--config", client_dir.str()});
    return arguments;
  }

  TempDir home;
  TempDir server_dir;
  TempDir client_dir;
  int tcp_port = 0;
  std::unique_ptr<ChildProcess> server;
  std::string destination;
};

// The 12 in content-length is the length of "Hello world!".
constexpr const char* kHelloResponse = "HTTP/1.1 200 OK\ncontent-length: 12\n\nHello world!";

}  // namespace

TEST_F(Tools, ServerAnswersEveryMethodWithHelloWorld) {
  struct Case {
    std::vector<std::string> arguments;
    std::string logged;
  };
  // No arguments means the client's defaults, logged as GET /. A lowercase "post" is logged as
  // POST. Headers are given in both the "name=value" and the "Name: value" forms.
  const std::vector<Case> cases = {
      {{}, " GET / 200"},
      {{"post", "/submit", "--body", "payload"}, " POST /submit 200"},
      {{"PUT", "/item/7", "--body", ""}, " PUT /item/7 200"},
      {{"DELETE", "/item/7", "-H", "x-one=a=b", "-H", "X-Two: c"}, " DELETE /item/7 200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{destination, kHttpPort};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Run run = client(with_config(arguments));
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kHelloResponse);
    EXPECT_EQ(run.err, "");
    // Each line after the time it was written; the answer with its bytes and seconds.
    const auto next_line = [&] {
      const auto line = server->read_line(10s);
      // Every line must start with a bracketed date and time.
      EXPECT_TRUE(line && std::regex_search(*line, std::regex(R"(^\[[-0-9]+ [:0-9]+\] )"))) << line.value_or("none");
      return line ? without_time_and_figures(*line) : std::string("none");
    };
    const std::string connected = next_line();
    EXPECT_TRUE(connected.starts_with("Connected: <")) << connected;
    // "Connected: " is 11 characters, so link is the "<...>" part that the later lines start with.
    const std::string link = connected.substr(11);
    // The request is logged before its answer. Dropping the last 4 characters turns " GET / 200"
    // into " GET /".
    EXPECT_EQ(next_line(), link + c.logged.substr(0, c.logged.size() - 4));
    EXPECT_EQ(next_line(), link + c.logged);
    EXPECT_EQ(next_line(), "Closed: " + link);
  }
}

TEST_F(Tools, ResponseCodeOnlyAndExitStatusFollowsTheStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  };
  // -r and --response-code print only the status code. A 400 answer makes the client exit 1,
  // whether it prints the code or the whole response.
  const std::vector<Case> cases = {
      {{"GET", "/", "-r"}, 0, "200"},
      // A header name that is no HTTP token: the server tool's one way to refuse a request.
      {{"GET", "/", "-H", "(bad)=x", "-r"}, 1, "400"},
      {{"GET", "/", "-H", "(bad)=x"}, 1, "HTTP/1.1 400 Bad Request\ncontent-length: 11\n\nBad Request"},
      {{"GET", "/", "--response-code"}, 0, "200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{destination, kHttpPort};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Run run = client(with_config(arguments));
    EXPECT_EQ(run.status, c.status) << c.out << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(Tools, ConfigDirectoryFromTheEnvironment) {
  // RNS_CONFIG_PATH takes the place of --config.
  const Run run = client({destination, kHttpPort, "-r"}, {{"RNS_CONFIG_PATH", client_dir.str()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "200");
}

TEST_F(Tools, ClientFailuresAndUsageErrors) {
  // A destination that is not hex is rejected at argument parsing: exit 2, usage text, and the bad
  // value named.
  const Run invalid = client(with_config({"not-hex", kHttpPort}));
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.out, "");
  EXPECT_FALSE(invalid.err.starts_with("Error: ")) << invalid.err;  // a usage error, not a failed exchange
  EXPECT_NE(invalid.err.find("Usage: meshlark-client"), std::string::npos) << invalid.err;
  EXPECT_NE(invalid.err.find("not-hex"), std::string::npos) << invalid.err;

  const Run usage = client({destination});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage: meshlark-client"), std::string::npos) << usage.err;

  // The server without its port argument is a usage error too.
  ChildProcess no_port(MESHLARK_SERVER_PATH, {"--config", server_dir.str()}, environment());
  EXPECT_EQ(no_port.wait(10s), 2);
  EXPECT_NE(no_port.errors().find("Usage: meshlark-server"), std::string::npos);
}

TEST_F(Tools, UnreachableDestinationIsATransportError) {
  // No server has this destination: the client waits out its path time-out.
  const Run run = client(with_config({std::string(32, '7'), kHttpPort, "--connect-timeout", "2"}), {}, 60s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Timeout waiting for path to server\n");
}

// After SIGINT the server exits 0, and its stderr holds only the two start-up lines, with nothing
// more.
TEST_F(Tools, InterruptStopsTheServerCleanly) {
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s), 0);
  EXPECT_EQ(server->errors(), "Server listening on HTTP." + std::string(kHttpPort) + "\nDestination hash: " +
                                  destination + "\n");
}
