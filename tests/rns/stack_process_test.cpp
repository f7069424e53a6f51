// Two processes on our stack joined by loopback TCP.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/peer_configs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

TEST(StackOverTcp, PathLinkAndSixtyFourMebibytesThroughBuffersBothWays) {
  TempDir server_dir;
  TempDir client_dir;
  // One free port serves both configs: the server listens on it and the client connects to it.
  const int port = free_tcp_port();
  write_tcp_server_config(server_dir, port);
  write_tcp_client_config(client_dir, port);
  // 64 << 20 = 67108864 bytes are sent in each direction.
  const std::string size = std::to_string(64 << 20);

  ChildProcess server(RNS_PEER_PATH, {"serve", "--config", server_dir.str(), "--app", "HTTP", "--aspect", "80", "--send", size});
  auto destination = server.wait_for_line("destination ", 10s);
  ASSERT_TRUE(destination) << server.errors();

  ChildProcess client(RNS_PEER_PATH, {"fetch", "--config", client_dir.str(), "--app", "HTTP", "--aspect", "80",
                                      "--destination", *destination, "--send", size, "--timeout", "120"});
  // The wait of 180 s is longer than the client's 120 s timeout, so a timed-out fetch still
  // reports its exit code.
  ASSERT_EQ(client.wait(180s), 0) << client.output() << client.errors();
  const std::string output = client.output();
  // One hop over the TCP link.
  EXPECT_NE(output.find("path 1 "), std::string::npos) << output;
  // Both ends on this machine: the loopback figure, not the 8 KiB a TCP hop elsewhere carries.
  EXPECT_NE(output.find("link 262144"), std::string::npos) << output;

  // Each side received exactly what the other sent.
  auto sent_by_client = output.substr(output.find("sent ") + 5, output.find('\n', output.find("sent ")) - output.find("sent ") - 5);
  // The received report is read at fixed width: the size, a space, then 64 characters. For
  // "67108864" that is 8 + 1 + 64 = 73 characters.
  auto received_by_client = output.substr(output.find("received ") + 9, 64 + 1 + size.size());
  auto server_received = server.wait_for_line("received ", 30s);
  // The server's sent report is cut to the same width so the two compare directly.
  auto server_sent = server.output().substr(server.output().find("sent ") + 5, 64 + 1 + size.size());
  ASSERT_TRUE(server_received);
  EXPECT_EQ(*server_received, sent_by_client);
  EXPECT_EQ(received_by_client, server_sent);
  // The report begins with the byte count, which must equal the full 64 MiB.
  EXPECT_EQ(received_by_client.substr(0, size.size()), size);
}
