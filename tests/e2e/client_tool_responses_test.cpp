// meshlark-client as a process against a server of scripted bytes (in this process, over loopback
// TCP): a response that is not whole fails the tool with "Error: ..." and exit status 1, and an
// interim response is skipped for the final one, and a Host field in an answer is just a field.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/http_stacks.h"
#include "support/peer_configs.h"
#include "support/stacks.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

constexpr int kHttpPort = 8080;

class ClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const int tcp_port = free_tcp_port();
    add_config_interfaces(*server_stack, "[interfaces]\n[[TCP Server]]\ntype = TCPServerInterface\nenabled = yes\n"
                                         "listen_ip = 127.0.0.1\nlisten_port = " +
                                             std::to_string(tcp_port) + "\n");
    write_tcp_client_config(client_dir, tcp_port);
    raw = std::make_unique<RawHttpServer>(*server_stack, kHttpPort);
  }

  TempDir home;
  TempDir client_dir;
  TestStack server_stack;
  std::unique_ptr<RawHttpServer> raw;
};

}  // namespace

TEST_F(ClientTool, ResponseThatIsNotWholeIsAnErrorAndInterimResponsesAreSkipped) {
  using End = RawHttpServer::End;
  const struct {
    RawHttpServer::Script script;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789"}}, End::eof},
       1,
       "HTTP/1.1 200 OK\ncontent-length: 100\n\n0123456789",
       "Error: HTTP message cut short: the input ended inside its body\n"},
      {{{{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello"}}, End::teardown},
       1,
       "HTTP/1.1 200 OK\ntransfer-encoding: chunked\n\nhello",
       "Error: HTTP message cut short: the input ended inside its body\n"},
      {{{{"HTTP/1.1 200 OK\r\ncontent-le"}}, End::eof},
       1,
       "",
       "Error: HTTP message cut short: the input ended inside its head\n"},
      {{{{"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nx"}}, End::eof},
       1,
       "",
       "Error: Invalid HTTP message (HPE_UNEXPECTED_CONTENT_LENGTH): Duplicate Content-Length\n"},
      // A Host field in an answer is just a field.
      {{{{"HTTP/1.1 200 OK\r\nhost: elsewhere\r\ncontent-length: 2\r\n\r\nok"}}, End::eof},
       0,
       "HTTP/1.1 200 OK\nhost: elsewhere\ncontent-length: 2\n\nok",
       ""},
      {{{{"HTTP/1.1 100 Continue\r\n\r\n"}, {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfinal", 1s}}, End::eof},
       0,
       "HTTP/1.1 200 OK\ncontent-length: 5\n\nfinal",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    raw->serve(c.script);
    ChildProcess client(MESHLARK_CLIENT_PATH,
                        {raw->destination_hash(), std::to_string(kHttpPort), "--config", client_dir.str()},
                        {{"HOME", home.str()}});
    EXPECT_EQ(client.wait(60s), c.status);
    EXPECT_EQ(client.output(), c.out);
    EXPECT_EQ(client.errors(), c.err);
  }
}
