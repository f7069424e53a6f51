// The UDP interface on 127.0.0.1: datagram rules against a bare socket, configuration, and two
// stacks talking over it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "interfaces/ifac.h"
#include "interfaces/udp_interface.h"
#include "rns/config.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/transport.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace RNS;
using asio::ip::udp;
using testing_support::add_config_interfaces;
using testing_support::TestStack;

namespace {

// Stands in for the transport: keeps what the interface hands over.
struct Capture : InterfaceOwner {
  // Copies each datagram, so an entry outlives the ByteView that inbound received.
  std::vector<Bytes> packets;
  void inbound(ByteView raw, Interface&) override { packets.emplace_back(raw.begin(), raw.end()); }
  void add_interface(std::shared_ptr<Interface>) override {}
  void remove_interface(Interface&) override {}
};

// Free loopback ports, found by binding to port 0; the sockets close before use.
std::uint16_t free_udp_port() {
  // The probe socket is bound synchronously and closed on return, so the port is only known to
  // have been free at that moment.
  asio::io_context context;
  udp::socket probe(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// One UDP interface listening on a free loopback port and forwarding to a bare socket, driven
// by the test thread's own io_context.
struct LoneInterface : ::testing::Test {
  asio::io_context context;
  // Port 0 lets the system pick; open() reads the chosen port back as the interface's forward
  // port, so everything the interface sends lands here.
  udp::socket peer{context, udp::endpoint(kLoopback, 0)};
  Capture owner;
  std::shared_ptr<UdpInterface> interface;

  void open(std::shared_ptr<const Ifac> ifac = nullptr) {
    // Listen port 0 also lets the system choose, which is why callers ask listen_port()
    // afterwards.
    UdpSettings settings{"127.0.0.1", 0, "127.0.0.1", peer.local_endpoint().port()};
    interface = std::make_shared<UdpInterface>("Lone", context, settings);
    interface->ifac = std::move(ifac);
    interface->attach(owner);
  }
  void TearDown() override {
    // interface stays null if open() never ran or threw before the assignment.
    if (interface) interface->detach();
  }
  // Sends datagrams of the given sizes, then a marker of 20 bytes, and returns the sizes that
  // reached the owner before the marker.
  std::vector<std::size_t> delivered_sizes(const std::vector<std::size_t>& sizes) {
    // This relies on loopback keeping order: once the 20-byte marker has arrived, every earlier
    // datagram has been delivered or dropped.
    const udp::endpoint to(kLoopback, interface->listen_port());
    for (std::size_t size : sizes) peer.send_to(asio::buffer(Bytes(size, 0x01)), to);
    peer.send_to(asio::buffer(Bytes(20, 0xEE)), to);
    // The deadline turns a lost marker into a failure instead of a hang; run_for drives the
    // interface's receive handlers on this thread.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((owner.packets.empty() || owner.packets.back() != Bytes(20, 0xEE)) &&
           std::chrono::steady_clock::now() < deadline) {
      context.run_for(10ms);
    }
    EXPECT_FALSE(owner.packets.empty()) << "the marker never arrived";
    std::vector<std::size_t> out;
    // i + 1 < size leaves out the last entry, the marker: with packets {20, 1064, marker}, out
    // gets 20 and 1064.
    for (std::size_t i = 0; i + 1 < owner.packets.size(); ++i) out.push_back(owner.packets[i].size());
    return out;
  }
};

// The count is checked without stopping the test, and at(0) then throws on an empty list instead
// of reading past it.
std::shared_ptr<Interface> only(const std::vector<std::shared_ptr<Interface>>& interfaces) {
  EXPECT_EQ(interfaces.size(), 1u);
  return interfaces.at(0);
}

}  // namespace

TEST_F(LoneInterface, DeliversOnlyDatagramsAPacketCanFill) {
  open();
  EXPECT_EQ(interface->to_string(), "UDPInterface[Lone/127.0.0.1:" + std::to_string(interface->listen_port()) + "]");
  EXPECT_EQ(interface->HW_MTU, 1064u);
  EXPECT_FALSE(interface->AUTOCONFIGURE_MTU || interface->FIXED_MTU);
  // 1 and 19 are under 20 bytes, and 1065 and 4000 exceed HW_MTU 1064, so four are dropped and
  // only 20 and 1064 reach the owner.
  EXPECT_EQ(delivered_sizes({1, 19, 20, 1064, 1065, 4000}), (std::vector<std::size_t>{20, 1064}));
  EXPECT_EQ(interface->dropped, 4u);
}

TEST_F(LoneInterface, AcceptsTheAccessCodeOnTopOfTheMtu) {
  open(std::make_shared<const Ifac>("net", std::nullopt, 16));
  // A 16-byte access code raises the ceiling to 1064 + 16 = 1080, so 1080 passes and 1081 is
  // dropped.
  EXPECT_EQ(delivered_sizes({1080, 1081}), (std::vector<std::size_t>{1080}));
}

TEST_F(LoneInterface, SendsEachPacketAsOneDatagramToTheForwardAddress) {
  open();
  const Bytes first(500, 0xAB);
  const Bytes second(21, 0xCD);
  interface->process_outgoing(first);
  interface->process_outgoing(second);
  Bytes buffer(2000);
  udp::endpoint sender;
  // receive_from blocks until a datagram arrives; each one carries exactly one packet, 500 bytes
  // then 21.
  EXPECT_EQ(peer.receive_from(asio::buffer(buffer), sender), first.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 500), first);
  EXPECT_EQ(peer.receive_from(asio::buffer(buffer), sender), second.size());
  // txb counts payload bytes sent: 500 + 21 = 521.
  EXPECT_EQ(interface->txb(), 521u);
}

TEST(UdpInterfaceConfig, RefusesSectionsItCannotUse) {
  struct Case {
    const char* keys;
    const char* message_part;
  };
  // If nothing throws, message stays empty, find fails, and the report shows the keys; 70000 is
  // above the largest port, 65535.
  const Case cases[] = {
      {"listen_ip = 127.0.0.1\n", "needs listen_ip and listen_port"},
      {"forward_port = 4242\n", "needs listen_ip and listen_port"},
      {"listen_ip = localhost\nport = 4242\n", "is not an IPv4 address"},
      {"listen_port = 70000\nlisten_ip = 127.0.0.1\n", "is not a port number"},
      {"device = lo\nport = 4242\n", "no network device with an IPv4 broadcast address"},
      {"device = no-such-device0\nport = 4242\n", "no network device with an IPv4 broadcast address"},
  };
  TestStack stack;
  for (const auto& c : cases) {
    std::string message;
    try {
      add_config_interfaces(*stack, std::string("[interfaces]\n[[U]]\ntype = UDPInterface\nenabled = yes\n") + c.keys);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.keys << " gave: " << message;
    // Every error must also name the section, quoted as "U".
    EXPECT_NE(message.find("\"U\""), std::string::npos) << message;
  }
}

// Two stacks, each listening on one loopback port and sending to the other's, with access codes:
// announces arrive, and a link over UDP keeps the base MTU because the interface does not report
// its hardware MTU.
TEST(UdpStacks, ExchangeAnnouncesAndOpenALinkAtTheBaseMtu) {
  TestStack a, b;
  // Each stack listens on its own port and forwards to the other's.
  const auto port_a = std::to_string(free_udp_port());
  const auto port_b = std::to_string(free_udp_port());
  auto section = [](const std::string& listen, const std::string& forward) {
    return "[interfaces]\n[[UDP]]\ntype = UDPInterface\nenabled = yes\nlisten_ip = 127.0.0.1\nlisten_port = " + listen +
           "\nforward_ip = 127.0.0.1\nforward_port = " + forward + "\nnetwork_name = loopnet\n";
  };
  auto at_a = only(add_config_interfaces(*a, section(port_a, port_b)));
  only(add_config_interfaces(*b, section(port_b, port_a)));
  EXPECT_EQ(at_a->to_string(), "UDPInterface[UDP/127.0.0.1:" + port_a + "]");
  EXPECT_EQ(at_a->bitrate, 10'000'000u);
  ASSERT_NE(at_a->ifac, nullptr);
  // network_name alone gives an access code of the default size.
  EXPECT_EQ(at_a->ifac->size(), Interface::DEFAULT_IFAC_SIZE);

  Identity identity;
  Destination inbound(*a, identity, Destination::IN, Destination::SINGLE, "udp", {"test"});
  std::promise<void> remote_established;
  inbound.set_link_established_callback([&](Link) { remote_established.set_value(); });
  inbound.announce();
  // await_path waits up to 5 s for the announce to reach b; one hop means it came straight over
  // the UDP interface.
  ASSERT_TRUE(Transport::await_path(*b, inbound.hash(), 5.0));
  EXPECT_EQ(Transport::hops_to(*b, inbound.hash()), 1);

  Destination outbound(*b, Identity::recall(*b, inbound.hash()), Destination::OUT, Destination::SINGLE, "udp", {"test"});
  std::promise<void> established;
  Link link(outbound, [&](Link) { established.set_value(); });
  // Both sides' callbacks must fire before the MTU is checked.
  ASSERT_EQ(established.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(remote_established.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(link.mtu(), 500u);
  link.teardown();
}
