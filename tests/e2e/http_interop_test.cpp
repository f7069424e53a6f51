// meshlark's tools against an HTTP server and client written on the reference Reticulum
// implementation (tests/interop/http_peer.py), over loopback TCP. Runs only where
// RNS_REFERENCE_PATH points at the reference (skipped otherwise).
#include <gtest/gtest.h>

#include "meshlark/meshlark.h"
#include "support/child_process.h"
#include "support/http_stacks.h"
#include "support/peer_configs.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const std::string kPeerScript = std::string(MESHLARK_INTEROP_DIR) + "/http_peer.py";
constexpr const char* kPort = "80";

class HttpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = reference_python();
    if (!found) GTEST_SKIP() << "RNS_REFERENCE_PATH is not set; the reference implementation is not available";
    reference = *found;
    const int tcp_port = free_tcp_port();
    write_tcp_server_config(server_dir, tcp_port);
    write_tcp_client_config(client_dir, tcp_port);
  }
  std::unique_ptr<ChildProcess> reference_peer(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{kPeerScript};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(reference.python, all, reference.environment);
  }
  std::map<std::string, std::string> home() const { return {{"HOME", home_dir.str()}}; }

  ReferencePython reference;
  TempDir home_dir;
  TempDir server_dir;
  TempDir client_dir;
};

}  // namespace

TEST_F(HttpInterop, OurClientAgainstTheReferenceServer) {
  auto server = reference_peer({"serve", "--config", server_dir.str(), "--port", kPort});
  const auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();

  struct Case {
    std::vector<std::string> arguments;
    std::string head;
    std::size_t body_size;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"GET", "/"}, "HTTP/1.1 200 OK\ncontent-length: 12\n\n", 12, "Hello world!"},
      {{"POST", "/up", "--body", "eleven byte"}, "HTTP/1.1 200 OK\ncontent-length: 11\n\n", 11, "received 11"},
      {{"GET", "/download/262144"}, "HTTP/1.1 200 OK\ncontent-length: 262144\n\n", 262144, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{*destination, kPort, "--config", client_dir.str()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess client(MESHLARK_CLIENT_PATH, arguments, home());
    ASSERT_EQ(client.wait(120s), 0) << client.errors();
    const std::string out = client.output();
    ASSERT_TRUE(out.starts_with(c.head)) << out.substr(0, 200);
    EXPECT_EQ(out.size() - c.head.size(), c.body_size);
    if (!c.body.empty()) {
      EXPECT_EQ(out.substr(c.head.size()), c.body);
    }
  }
}

TEST_F(HttpInterop, TheReferenceClientAgainstOurServer) {
  ChildProcess server(MESHLARK_SERVER_PATH, {kPort, "--config", server_dir.str()}, home());
  const auto destination = server.wait_for_error_line("Destination hash: ", 30s);
  ASSERT_TRUE(destination) << server.errors();

  auto get = reference_peer({"fetch", "--config", client_dir.str(), "--destination", *destination, "--port", kPort,
                             "--path", "/from/reference"});
  ASSERT_EQ(get->wait(120s), 0) << get->output() << get->errors();
  EXPECT_EQ(get->wait_for_line("status ", 1s), "200");
  EXPECT_EQ(get->wait_for_line("header ", 1s), "content-length: 12");
  EXPECT_EQ(get->wait_for_line("body ", 1s), "Hello world!");
  // The server's access lines, without the time and the answer's figures.
  const auto next_logged = [&server]() -> std::optional<std::string> {
    const auto line = server.read_line(10s);
    if (!line) return std::nullopt;
    return without_time_and_figures(*line);
  };
  const auto connected = next_logged();
  EXPECT_TRUE(connected && connected->starts_with("Connected: ")) << connected.value_or("none");
  const auto logged = next_logged();
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->ends_with(" GET /from/reference")) << *logged;

  auto upload = reference_peer({"fetch", "--config", client_dir.str(), "--destination", *destination, "--port", kPort,
                                "--method", "POST", "--upload", "262144"});
  ASSERT_EQ(upload->wait(120s), 0) << upload->output() << upload->errors();
  EXPECT_EQ(upload->wait_for_line("status ", 1s), "200");
  bool answered = false;
  for (auto line = next_logged(); line && !answered; line = next_logged()) {
    answered = line->ends_with(" POST / 200");
  }
  EXPECT_TRUE(answered) << server.output();
}

// A client that asks to keep its links, against a server that answers one request per link and
// never says it would read another: each request goes on a link of its own, and none waits for
// an answer that cannot come.
TEST_F(HttpInterop, OurKeepingClientAgainstTheReferenceServer) {
  auto server = reference_peer({"serve", "--config", server_dir.str(), "--port", kPort});
  const auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();

  const auto stack = meshlark::reticulum::start_stack(client_dir.str(), meshlark::reticulum::LOG_WARNING);
  meshlark::HttpClient client(std::string_view(*destination), std::stoi(kPort),
                              meshlark::HttpClient::Options{.identity_path = (home_dir / "identity").string(),
                                                            .request_timeout = std::chrono::seconds(30),
                                                            .stack = stack.get()});
  for (const std::string path : {"/one", "/two", "/three"}) {
    SCOPED_TRACE(path);
    auto response = client.get(path);
    ASSERT_EQ(response->status(), 200);
    EXPECT_EQ(response->headers().find("connection"), nullptr);
    EXPECT_EQ(response->readall(), meshlark::to_bytes("Hello world!"));
    EXPECT_EQ(server->wait_for_line("GET ", 10s), path + " 200");
  }
}

// `Connection: close` from either side ends the link after the answer: a reference client that
// says close (and keeps its own stream open) sees our server end the link, one that asks to keep
// it sees the link stay; our client that says close ends its link to the reference server.
TEST_F(HttpInterop, ConnectionCloseFromEitherSideEndsTheLinkAfterTheAnswer) {
  {
    ChildProcess server(MESHLARK_SERVER_PATH, {kPort, "--config", server_dir.str()}, home());
    const auto destination = server.wait_for_error_line("Destination hash: ", 30s);
    ASSERT_TRUE(destination) << server.errors();
    const struct {
      std::string header;
      std::string answered;  // the answer's connection header
      std::string link;      // what the client saw of the link afterwards
    } cases[] = {
        {"Connection: close", "close", "closed"},
        {"Connection: keep-alive", "keep-alive", "open"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.header);
      auto fetch = reference_peer({"fetch", "--config", client_dir.str(), "--destination", *destination, "--port",
                                   kPort, "--header", c.header, "--await-close", "3"});
      ASSERT_EQ(fetch->wait(120s), 0) << fetch->output() << fetch->errors();
      EXPECT_EQ(fetch->wait_for_line("link ", 1s), c.link) << fetch->output();
      EXPECT_EQ(fetch->wait_for_line("status ", 1s), "200");
      EXPECT_EQ(fetch->wait_for_line("header connection: ", 1s), c.answered) << fetch->output();
    }
  }

  auto server = reference_peer({"serve", "--config", server_dir.str(), "--port", kPort});
  const auto destination = server->wait_for_line("destination ", 30s);
  ASSERT_TRUE(destination) << server->output() << server->errors();
  const auto stack = meshlark::reticulum::start_stack(client_dir.str(), meshlark::reticulum::LOG_WARNING);
  meshlark::HttpClient client(std::string_view(*destination), std::stoi(kPort),
                              meshlark::HttpClient::Options{.identity_path = (home_dir / "identity").string(),
                                                            .request_timeout = std::chrono::seconds(30),
                                                            .stack = stack.get()});
  auto response = client.get("/bye", meshlark::HeaderPairs{{"Connection", "close"}});
  EXPECT_EQ(response->readall(), meshlark::to_bytes("Hello world!"));
  EXPECT_EQ(server->wait_for_line("GET ", 10s), "/bye 200");
  // Well within the client's life: the link is not kept waiting for a next request.
  EXPECT_TRUE(server->wait_for_line("link closed", 10s)) << server->output();
}
