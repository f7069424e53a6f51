// Interface access codes: the codec against the reference's bytes, and stacks on a closed TCP
// network over loopback.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "interfaces/ifac.h"
#include "interfaces/tcp_interface.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/transport.h"
#include "support/stacks.h"

using namespace RNS;
using testing_support::add_config_interfaces;
using testing_support::TestStack;
using testing_support::wait_on_core;

namespace {

// The path request of example 4 and what the reference puts on the wire for it on an interface
// with network_name = testnet, passphrase = secret and 16-byte codes.
const Bytes kPathRequest = from_hex(
    "0800" "6b9f66014d9853faab220fba47d02761" "00" "915c17fd7de722572f9e213815739bef"
    "c0ffee00c0ffee00c0ffee00c0ffee00");
// The key Ifac derives from network_name "testnet" and passphrase "secret"; the key-derivation
// test below expects derive_key to give the same bytes.
const Bytes kTestnetKey = from_hex(
    "28cc3b7d6b000f1f94327a75b3d1928e7869a85ffe87dff38e65e3cb882d8541"
    "f4786ba9c68b73c77f13f6c715c8132ccd9055aa033c1c9800c8c11ff0142fb5");
// 67 bytes: the 51-byte path request above plus a 16-byte code, matching wire.size() == length +
// size in the round-trip test.
const Bytes kTestnetWire = from_hex(
    "f867c6fde913e5440bee9b97b162df7620067dd10c1e846f93e362506c35609a"
    "380e4f69aef7a08790af1194c4a7f733a9f6f8fa7657e071fb0939a73ec11fbd"
    "cfe0d7");

// Deterministic per seed, so a failing size and length pair reproduces the same packet on every
// run.
Bytes random_packet(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  out[0] &= static_cast<std::uint8_t>(~Packet::IFAC_FLAG);  // packets never carry the flag themselves
  return out;
}

}  // namespace

// Checks all three steps against the reference: key derivation, apply and strip, so a mismatch
// shows which step diverged.
TEST(Ifac, MatchesTheReferenceByteForByte) {
  Ifac ifac("testnet", "secret", 16);
  EXPECT_EQ(ifac.key(), kTestnetKey);
  // Compared as hex so that a failure prints readable bytes instead of two opaque byte vectors.
  Bytes wire = ifac.apply(kPathRequest);
  EXPECT_EQ(hexrep(wire), hexrep(kTestnetWire));
  EXPECT_EQ(ifac.strip(kTestnetWire), kPathRequest);
}

// Each key must differ from the others, so leaving out the name or the passphrase, or swapping the
// two, yields a different network.
TEST(Ifac, KeyDependsOnEachPartAndItsRole) {
  const Bytes both = Ifac::derive_key("testnet", "secret");
  const Bytes name_only = Ifac::derive_key("testnet", std::nullopt);
  const Bytes passphrase_only = Ifac::derive_key(std::nullopt, "secret");
  const Bytes swapped = Ifac::derive_key("secret", "testnet");
  EXPECT_EQ(both, kTestnetKey);
  EXPECT_NE(name_only, both);
  EXPECT_NE(passphrase_only, both);
  EXPECT_NE(name_only, passphrase_only);
  EXPECT_NE(swapped, both);
  // With neither a name nor a passphrase there is nothing to derive a key from, so derive_key
  // throws.
  EXPECT_THROW(Ifac::derive_key(std::nullopt, std::nullopt), std::invalid_argument);
}

TEST(Ifac, RefusesSizesNoSignatureCanFill) {
  EXPECT_THROW(Ifac("n", std::nullopt, 0), std::invalid_argument);
  EXPECT_THROW(Ifac("n", std::nullopt, Ifac::MAX_SIZE + 1), std::invalid_argument);
  // A one-byte input is shorter than the two-byte header that the code goes after, so apply
  // throws.
  EXPECT_THROW(Ifac("n", std::nullopt, 8).apply(Bytes{0x00}), std::invalid_argument);
}

TEST(Ifac, RoundTripsEverySizeAndPacketLength) {
  // 8208 bytes of mask for the largest TCP packet go past HKDF's usual limit.
  for (std::size_t size : {std::size_t{1}, std::size_t{8}, std::size_t{16}, Ifac::MAX_SIZE}) {
    // Passphrase only, no network name; the size-1 and MAX_SIZE runs cover both ends of the
    // accepted range.
    Ifac ifac(std::nullopt, "passphrase", size);
    for (std::size_t length : {3u, 19u, 500u, 8192u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", length " + std::to_string(length));
      // The seed size*10000+length differs for each pair, e.g. size 16 and length 500 give 160500.
      Bytes packet = random_packet(length, static_cast<unsigned>(size * 10000 + length));
      Bytes wire = ifac.apply(packet);
      // ASSERT so that an unexpected length stops this case before the flag check indexes wire[0].
      ASSERT_EQ(wire.size(), length + size);
      // apply sets the IFAC flag, which random_packet cleared, so a set flag can only come from
      // apply.
      EXPECT_NE(wire[0] & Packet::IFAC_FLAG, 0);
      EXPECT_EQ(ifac.strip(wire), packet);
    }
  }
}

TEST(Ifac, RejectsFramesItDidNotSign) {
  const Ifac ifac("testnet", "secret", 16);
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Copies the valid frame and XORs one byte. The layout is two header bytes, code bytes 2 to 17,
  // then the packet body from 18.
  auto flipped = [](std::size_t index, std::uint8_t bits) {
    Bytes wire = kTestnetWire;
    wire[index] ^= bits;
    return wire;
  };
  // Every case below is a valid frame with one change, or a frame signed with another key or code
  // size; strip must return no value for each.
  Bytes appended = kTestnetWire;
  appended.push_back(0x00);
  const Case cases[] = {
      {"flag cleared", flipped(0, Packet::IFAC_FLAG)},
      {"header bit", flipped(0, 0x01)},
      {"hops", flipped(1, 0x01)},
      {"first code byte", flipped(2, 0x80)},
      {"last code byte", flipped(17, 0x01)},
      {"first body byte", flipped(18, 0x01)},
      {"last body byte", flipped(kTestnetWire.size() - 1, 0x01)},
      {"byte appended", appended},
      {"truncated by one", Bytes(kTestnetWire.begin(), kTestnetWire.end() - 1)},
      {"code without a packet byte", Bytes(kTestnetWire.begin(), kTestnetWire.begin() + 18)},
      {"header only", Bytes(kTestnetWire.begin(), kTestnetWire.begin() + 2)},
      {"empty", Bytes{}},
      {"an open packet", kPathRequest},
      {"another network's code", Ifac("testnet", "guess", 16).apply(kPathRequest)},
      {"a shorter code of the same network", Ifac("testnet", "secret", 8).apply(kPathRequest)},
  };
  // The case name is streamed into the failure message so a failing case is identified.
  for (const auto& c : cases) {
    EXPECT_FALSE(ifac.strip(c.wire)) << c.name;
  }
}

// A closed TCP network on loopback, built from config text as a stack builds its config file's
// interfaces. The listener's connections inherit its code, a member with the right passphrase
// exchanges announces with it, and neither a member of another network nor an open client hears
// anything or is heard.
TEST(IfacStacks, OnlyMembersOfTheClosedNetworkHearEachOther) {
  TestStack hub, member, stranger, open;
  // listen_port 0 leaves the choice of port to the system; it is read back below so the clients
  // can target it.
  auto listeners = add_config_interfaces(*hub,
                                         "[interfaces]\n[[Hub]]\ntype = TCPServerInterface\nenabled = yes\n"
                                         "listen_ip = 127.0.0.1\nlisten_port = 0\n"
                                         "network_name = testnet\npassphrase = secret\nifac_size = 64\n");
  // ifac_size is given in bits in config text; the listener's real port is needed before any
  // client config can be written.
  const auto port = std::to_string(std::static_pointer_cast<TcpServerInterface>(listeners.at(0))->port());
  // Builds one TCP client per stack from config text; ifac_keys is appended as-is, so an empty
  // string yields an interface with no code.
  auto client = [&](TestStack& stack, const std::string& ifac_keys) {
    auto built = add_config_interfaces(*stack, "[interfaces]\n[[Uplink]]\ntype = TCPClientInterface\nenabled = yes\n"
                                               "target_host = 127.0.0.1\ntarget_port = " +
                                                   port + "\n" + ifac_keys);
    return built.at(0);
  };
  auto member_link = client(member, "network_name = testnet\npassphrase = secret\nifac_size = 64\n");
  auto stranger_link = client(stranger, "network_name = testnet\npassphrase = guess\nifac_size = 64\n");
  auto open_link = client(open, "");
  // 64 bits of ifac_size become 8 bytes of code.
  EXPECT_EQ(member_link->ifac->size(), 8u);  // 64 bits
  EXPECT_EQ(open_link->ifac, nullptr);

  // Announces sent before a client is connected would be lost.
  ASSERT_TRUE(wait_on_core(*member, [&] { return member_link->online; }));
  ASSERT_TRUE(wait_on_core(*stranger, [&] { return stranger_link->online; }));
  ASSERT_TRUE(wait_on_core(*open, [&] { return open_link->online; }));

  // Creates a fresh identity's destination and announces it; the destination is returned so it
  // stays alive while paths are checked.
  auto announced = [](Reticulum& stack) {
    auto destination = std::make_unique<Destination>(stack, Identity(), Destination::IN, Destination::SINGLE,
                                                     "ifac", std::vector<std::string>{"test"});
    destination->announce();
    return destination;
  };
  auto at_hub = announced(*hub);
  auto at_member = announced(*member);
  auto at_stranger = announced(*stranger);
  auto at_open = announced(*open);

  // The member and hub share name, passphrase and size, so each learns the other's path within 5
  // seconds.
  EXPECT_TRUE(Transport::await_path(*member, at_hub->hash(), 5.0));
  EXPECT_TRUE(Transport::await_path(*hub, at_member->hash(), 5.0));
  // Expected failures wait only 1 second, since they always run to their timeout.
  EXPECT_FALSE(Transport::await_path(*hub, at_stranger->hash(), 1.0));
  EXPECT_FALSE(Transport::await_path(*hub, at_open->hash(), 1.0));
  // Checked after the waits above, so the hub's announce has had at least 2 seconds to arrive if
  // it could.
  EXPECT_FALSE(Transport::has_path(*stranger, at_hub->hash()));
  EXPECT_FALSE(Transport::has_path(*open, at_hub->hash()));
}
