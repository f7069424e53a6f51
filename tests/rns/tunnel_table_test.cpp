// Tunnels as the reference keeps them: the synthesis a node sends when its interface connects,
// and the table that gives back the paths learned through a tunnel when it reappears.
#include <gtest/gtest.h>

#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "transport/tunnel_synthesis.h"
#include "transport/tunnel_table.h"

using namespace RNS;
using namespace RNS::transport;

namespace {

// The table only tells interfaces apart; it never uses them.
struct StubInterface final : Interface {
  // The "stub" interface drops outgoing data; the table only compares interface identities.
  StubInterface() : Interface("stub") {}
  std::string to_string() const override { return "stub"; }
  void process_outgoing(ByteView) override {}
  // Returns the Interface base, the type that the table's open, record and interface_gone take.
  Interface& get() { return *this; }
};

// Writes the low 40 bits of emitted big-endian into bytes 5 to 9 and leaves the rest zero; for
// example 500 = 0x1f4 gives byte 8 = 0x01 and byte 9 = 0xf4.
RandomBlob blob_emitted_at(std::uint64_t emitted) {
  RandomBlob blob{};
  for (int i = 9; i >= 5; --i) {
    blob[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(emitted & 0xff);
    emitted >>= 8;
  }
  return blob;
}

TunnelPath path_emitted_at(std::uint64_t emitted, std::uint8_t hops, double timestamp, double expires) {
  TunnelPath path;
  path.timestamp = timestamp;
  path.hops = hops;
  path.expires = expires;
  path.random_blobs = {blob_emitted_at(emitted)};
  return path;
}

Hash16 destination(std::uint8_t n) {
  Hash16 hash{};
  hash[0] = n;
  return hash;
}

}  // namespace

TEST(TunnelSynthesis, NamesTheTunnelByKeyAndInterfaceAndRefusesAnyChange) {
  const Identity node;
  const Hash32 interface = interface_hash("TCPInterface[Upstream/127.0.0.1:4242]");
  const Bytes data = build_tunnel_synthesis(node, interface);
  ASSERT_EQ(data.size(), TUNNEL_SYNTHESIS_LENGTH);
  auto id = verify_tunnel_synthesis(data);
  ASSERT_TRUE(id);
  // The tunnel id is the full hash of the node's public key followed by the interface hash, so it
  // does not depend on the random part.
  EXPECT_EQ(to_bytes(*id), Identity::full_hash(concat(node.get_public_key(), interface)));
  // A second synthesis (fresh random part) names the same tunnel; another interface another one.
  EXPECT_EQ(verify_tunnel_synthesis(build_tunnel_synthesis(node, interface)), id);
  EXPECT_NE(verify_tunnel_synthesis(build_tunnel_synthesis(node, interface_hash("other"))), id);

  // Flipping one bit at the first byte, the last byte or points between must make verification
  // fail.
  for (std::size_t offset : {std::size_t{0}, std::size_t{70}, std::size_t{100}, std::size_t{120}, data.size() - 1}) {
    Bytes changed = data;
    changed[offset] ^= 0x01;
    EXPECT_FALSE(verify_tunnel_synthesis(changed)) << "byte " << offset;
  }
  // The length must be exactly TUNNEL_SYNTHESIS_LENGTH; one byte short and one byte long are both
  // refused.
  EXPECT_FALSE(verify_tunnel_synthesis(ByteView(data).first(data.size() - 1)));
  Bytes longer = data;
  longer.push_back(0);
  EXPECT_FALSE(verify_tunnel_synthesis(longer));
}

TEST(TunnelTable, KeepsItsPathsWhileItsEndpointIsAwayAndHandsThemBackOnReturn) {
  TunnelTable table;
  StubInterface first;
  StubInterface second;
  Hash32 id{};
  id[0] = 1;
  // Starts true so the test can see open clear it for an id it has not seen before.
  bool reappeared = true;
  table.open(id, first.get(), 100, reappeared);
  EXPECT_FALSE(reappeared);
  table.record(first.get(), destination(1), path_emitted_at(50, 2, 100, 1000), 100);
  StubInterface untunnelled;
  // A path learned on an interface without a tunnel is not added to any tunnel, so the first
  // tunnel still holds one path.
  table.record(untunnelled.get(), destination(2), path_emitted_at(50, 2, 100, 1000), 100);
  EXPECT_EQ(table.tunnel_on(&first.get())->paths.size(), 1u);

  // interface_gone only unbinds the interface; the tunnel and its paths stay under its id.
  table.interface_gone(first.get());
  EXPECT_EQ(table.tunnel_on(&first.get()), nullptr);
  EXPECT_EQ(table.tunnels().at(id).interface, nullptr);

  Tunnel* back = table.open(id, second.get(), 200, reappeared);
  EXPECT_TRUE(reappeared);
  EXPECT_EQ(back->interface, &second.get());
  EXPECT_EQ(back->paths.count(destination(1)), 1u);
  // Reopening resets the expiry to the open time plus TUNNEL_TIMEOUT.
  EXPECT_EQ(back->expires, 200 + TunnelTable::TUNNEL_TIMEOUT);

  // An interface carries one tunnel: another endpoint on it replaces the binding.
  Hash32 other{};
  other[0] = 2;
  table.open(other, second.get(), 300, reappeared);
  EXPECT_EQ(table.tunnels().at(id).interface, nullptr);
  EXPECT_EQ(table.tunnel_on(&second.get())->id, other);
}

TEST(TunnelTable, CullsAsTheReferenceDoes) {
  constexpr double now = 100'000;
  TunnelTable table;
  auto add = [&](std::uint8_t n, double expires) {
    Tunnel tunnel;
    tunnel.id[0] = n;
    tunnel.expires = expires;
    tunnel.paths[destination(1)] = path_emitted_at(500, 1, now - 60, now + 1000);
    tunnel.paths[destination(2)] = path_emitted_at(500, 1, now - TunnelTable::TUNNEL_PATH_TIMEOUT - 1, now + 1000);
    tunnel.paths[destination(3)] = path_emitted_at(500, 1, now - 60, now + 1000);
    tunnel.paths[destination(4)] = path_emitted_at(500, 1, now - 60, now + 1000);
    table.restore(tunnel);
  };
  // Tunnel 1 survives; tunnel 2 has expired, and tunnel 3's expiry lies beyond now + 2 ×
  // TUNNEL_TIMEOUT, so both are removed.
  add(1, now + 60);                                       // live
  add(2, now - 1);                                        // timed out
  add(3, now + 2 * TunnelTable::TUNNEL_TIMEOUT + 1);      // expiry only a clock jump gives
  // The callback gives the emission time of the current active path, or nullopt if there is none.
  // Destination 3 loses to a later emission (501 > 500), destination 4 ties and is kept, and
  // destination 2 is dropped for being older than TUNNEL_PATH_TIMEOUT.
  table.cull(now, [](const Hash16& d) -> std::optional<std::uint64_t> {
    if (d == destination(3)) return 501;  // an active path emitted later
    if (d == destination(4)) return 500;  // the same emission
    return std::nullopt;
  });
  ASSERT_EQ(table.size(), 1u);
  const auto& paths = table.tunnels().begin()->second.paths;
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths.count(destination(1)), 1u);
  EXPECT_EQ(paths.count(destination(4)), 1u);
}

TEST(TunnelTable, WhichTunnelPathsAreRestored) {
  constexpr double now = 1000;
  PathEntry active;
  active.hops = 2;
  active.expires = now + 100;
  active.random_blobs = {blob_emitted_at(500)};
  PathEntry expired_active = active;
  expired_active.expires = now - 1;
  struct Case {
    const char* name;
    TunnelPath tunnel_path;
    const PathEntry* active;
    bool restored;
  };
  // Without an active path, only expiry decides. With a live active path, a tunnel path needs
  // fewer hops and an emission no older than the active one. An expired active path can be
  // replaced even by a path with more hops if its emission is newer.
  const Case cases[] = {
      {"no active path, not expired", path_emitted_at(400, 3, 0, now + 1), nullptr, true},
      {"no active path, expired", path_emitted_at(400, 3, 0, now - 1), nullptr, false},
      {"fewer hops, same emission", path_emitted_at(500, 1, 0, now + 1), &active, true},
      {"fewer hops, older emission", path_emitted_at(499, 1, 0, now + 1), &active, false},
      {"more hops than a live path", path_emitted_at(900, 3, 0, now + 1), &active, false},
      {"more hops than an expired path, newer", path_emitted_at(501, 3, 0, now + 1), &expired_active, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_path_restores(c.tunnel_path, c.active, now), c.restored) << c.name;
}
