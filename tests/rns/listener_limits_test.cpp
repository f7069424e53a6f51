// What a listening interface (a TCP server, the shared instance's socket) lets its connections
// hold: at most its limit of them, and no frame longer than the interface carries.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/stack.h"
#include "handle_access.h"
#include "interfaces/local_interface.h"
#include "interfaces/tcp_interface.h"
#include "rns/interfaces/framing.h"
#include "support/async_wait.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Each listener is built with this connection limit. The tests fill it, try one connection past
// it, then free a slot and fill it again, so every count they expect is stated relative to this
// value.
constexpr std::size_t kLimit = 3;
// Longer than any interface's frames (the shared instance's socket carries the longest).
constexpr std::size_t kBeyondAnyMtu = RNS::LOCAL_HW_MTU + 1000;

// A raw connection to a listener, closed when it goes.
class RawConnection {
 public:
  // Takes ownership of the descriptor and closes it on destruction. Dropping a RawConnection is
  // how the tests end a connection and free a listener slot. Copying is deleted, so the descriptor
  // is closed only once.
  explicit RawConnection(int fd) : fd_(fd) {}
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Loops because a stream send may accept only part of the buffer. MSG_NOSIGNAL turns a write to
  // a socket the listener already closed into an error return rather than SIGPIPE. The test then
  // keeps running and sees the close through closed_within.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // closed by the listener's side
      sent += static_cast<std::size_t>(n);
    }
  }

  // Whether the other side closed the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit) {
    // A peer close makes the socket readable, and recv then returns 0 (or an error such as a
    // reset). So "readable and no byte read" means closed. A timeout, a poll failure, or any byte
    // actually received yields false.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

// A listener on a fresh stack, with the figures the tests need.
struct Listener {
  // Used only to label failure messages.
  std::string kind;
  // Opens a new raw socket on each call. The listener accepts it some time after connect returns.
  std::function<std::unique_ptr<RawConnection>()> connect;
  // Reads the interface's own count of held connections. It changes after the socket calls return,
  // so tests poll it through eventually.
  std::function<std::size_t()> connections;
};

using ListenerFactory = std::function<Listener(RNS::Reticulum& stack)>;

// listen_port = 0 lets the operating system choose a free port, which port() reads back after the
// interface is created. listeners.at(0) throws if the config yields no interface.
Listener tcp_listener(RNS::Reticulum& stack) {
  auto listeners = add_config_interfaces(stack, "[interfaces]\n[[Hub]]\ntype = TCPServerInterface\nenabled = yes\n"
                                                "listen_ip = 127.0.0.1\nlisten_port = 0\nmax_connections = " +
                                                    std::to_string(kLimit) + "\n");
  auto server = std::static_pointer_cast<RNS::TcpServerInterface>(listeners.at(0));
  const std::uint16_t port = server->port();
  // The connect lambda copies the port, so it stays valid after this factory returns. It uses
  // EXPECT rather than ASSERT because ASSERT cannot return from a lambda that returns a value.
  return Listener{"TCP server",
                  [port] {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    return std::make_unique<RawConnection>(fd);
                  },
                  [server] { return server->connections(); }};
}

Listener local_listener(RNS::Reticulum& stack) {
  // The process id plus this per-call counter give every instantiation in a run its own socket
  // name.
  static int counter = 0;
  RNS::SharedInstanceAddress address;
  address.socket_name = "meshlark-test-limits-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  auto& loop = RNS::HandleAccess::stack(stack)->loop;
  // Constructs the server on the stack's loop, bound to the loop's context. call returns the built
  // pointer, so the address captured by reference is still alive while the lambda runs.
  auto server = loop.call([&] { return std::make_shared<RNS::LocalServerInterface>(loop.context(), address, kLimit); });
  stack.add_interface(server);
  const std::string path = address.socket_path();
  return Listener{"shared instance socket",
                  [path] {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un unix_address{};
                    unix_address.sun_family = AF_UNIX;
                    // No terminating NUL is copied. The length passed to connect, the offset of
                    // sun_path plus the path size, is what bounds the name.
                    std::memcpy(unix_address.sun_path, path.data(), path.size());
                    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&unix_address),
                                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
                              0);
                    return std::make_unique<RawConnection>(fd);
                  },
                  [server] { return server->connections(); }};
}

// Checks the condition, then the deadline, sleeping 5 ms between tries. It returns false only
// after kHang has passed with the condition still unmet.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + meshlark::test::kHang;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Listeners : public ::testing::TestWithParam<ListenerFactory> {};

}  // namespace

TEST_P(Listeners, HoldAtMostTheirLimitAndAdmitAgainWhenOneEnds) {
  TestStack stack;
  Listener listener = GetParam()(*stack);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kLimit; ++i) held.push_back(listener.connect());
  ASSERT_TRUE(eventually([&] { return listener.connections() == kLimit; })) << listener.kind;

  auto beyond = listener.connect();
  // A refused connection is given kHang to be closed, while admitted ones are only sampled for
  // kBrief to show they stay open.
  EXPECT_TRUE(beyond->closed_within(meshlark::test::kHang)) << listener.kind;
  EXPECT_EQ(listener.connections(), kLimit);

  // Destroys the last RawConnection, closing its socket; the listener's count must then drop to
  // kLimit - 1.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return listener.connections() == kLimit - 1; })) << listener.kind;
  auto admitted = listener.connect();
  ASSERT_TRUE(eventually([&] { return listener.connections() == kLimit; })) << listener.kind;
  EXPECT_FALSE(admitted->closed_within(meshlark::test::kBrief)) << listener.kind;
}

TEST_P(Listeners, AConnectionSendingAFrameLongerThanTheInterfaceCarriesIsClosed) {
  TestStack stack;
  Listener listener = GetParam()(*stack);
  auto bystander = listener.connect();
  auto sender = listener.connect();
  // Two connections, so the test can show the oversized frame ends only the sender's.
  ASSERT_TRUE(eventually([&] { return listener.connections() == 2; })) << listener.kind;

  // Garbage frames of a size a packet may have cost nothing but a drop.
  sender->send(std::string(1, static_cast<char>(RNS::HDLC::FLAG)) + std::string(500, 'x') +
               std::string(1, static_cast<char>(RNS::HDLC::FLAG)));
  EXPECT_FALSE(sender->closed_within(meshlark::test::kBrief)) << listener.kind;
  // One that passes the maximum ends the connection before it is even finished.
  sender->send(std::string(1, static_cast<char>(RNS::HDLC::FLAG)) + std::string(kBeyondAnyMtu, 'x'));
  EXPECT_TRUE(sender->closed_within(meshlark::test::kHang)) << listener.kind;
  // A count of 1 shows the listener dropped just the sender, and the next check shows the
  // bystander still open.
  EXPECT_TRUE(eventually([&] { return listener.connections() == 1; })) << listener.kind;
  EXPECT_FALSE(bystander->closed_within(meshlark::test::kBrief)) << listener.kind;
}

// The name generator maps index 0 to TcpServer and every other index to SharedInstanceSocket, so
// it depends on the order of the values listed here.
INSTANTIATE_TEST_SUITE_P(TcpAndLocal, Listeners, ::testing::Values(ListenerFactory(tcp_listener),
                                                                   ListenerFactory(local_listener)),
                         [](const ::testing::TestParamInfo<ListenerFactory>& tested) {
                           return tested.index == 0 ? "TcpServer" : "SharedInstanceSocket";
                         });

TEST(TcpServerConfig, NeedsAPortAndAtLeastOneConnection) {
  struct Case {
    std::string keys;
    std::string message;
  };
  // Each config must be refused with a runtime_error whose text contains the message. Matching is
  // by substring, so only the first case pins the full prefix with the interface name and config
  // line.
  const std::vector<Case> cases = {
      {"listen_ip = 127.0.0.1\n",
       "The interface \"Hub\" could not be created: config line 2: \"listen_port\" in [[Hub]] in [interfaces] is missing"},
      {"listen_port = 0\nmax_connections = 0\n", "\"max_connections\" in [[Hub]] in [interfaces] is 0"},
      {"listen_port = 0\nmax_connections = many\n", "\"max_connections\" in [[Hub]] in [interfaces] is \"many\""},
  };
  TestStack stack;
  for (const auto& c : cases) {
    try {
      add_config_interfaces(*stack, "[interfaces]\n[[Hub]]\ntype = TCPServerInterface\nenabled = yes\n" + c.keys);
      ADD_FAILURE() << "accepted: " << c.keys;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // `port` stands in for listen_port, as in the reference.
  EXPECT_EQ(add_config_interfaces(*stack, "[interfaces]\n[[Hub]]\ntype = TCPServerInterface\nenabled = yes\n"
                                          "listen_ip = 127.0.0.1\nport = 0\n")
                .size(),
            1u);
}
