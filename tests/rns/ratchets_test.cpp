// Ratchets as the reference has them: a destination rotates keys kept signed in its file and
// announces the newest; a stack remembers the ratchets it hears (in storage too) and encrypts
// single packets to them; a destination that enforces ratchets refuses packets to its identity
// key. Also what a restarted stack recalls at once: identities and ratchets from storage.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "destination_ratchets.h"
#include "handle_access.h"
#include "rns/destination.h"
#include "rns/error.h"
#include "rns/identity.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/packet.h"
#include "rns/transport.h"
#include "storage/ratchet_files.h"
#include "storage/stored_file.h"
#include "support/stacks.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace RNS;
using testing_support::TempDir;
using testing_support::TestStack;
using testing_support::wait_on_core;

namespace {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Hash16 key_of(const Destination& destination) { return to_hash16(destination.hash()); }

}  // namespace

TEST(DestinationRatchets, RotateWithinTheFileAndKeepWhatTheyRetain) {
  TempDir dir;
  const Identity identity;
  const auto path = dir / "ratchets";
  DestinationRatchets ratchets(identity, path);
  EXPECT_TRUE(storage::decode_destination_ratchets(identity, *storage::read_stored_file(path)).empty());

  // The first announce always brings a new key; one within the interval the same key.
  auto first = ratchets.announce_key(identity, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(ratchets.announce_key(identity, 1000 + DestinationRatchets::RATCHET_INTERVAL - 1), first);
  auto second = ratchets.announce_key(identity, 1000 + DestinationRatchets::RATCHET_INTERVAL + 1);
  EXPECT_NE(second, first);
  ASSERT_EQ(ratchets.keys().size(), 2u);
  EXPECT_EQ(ratchets.keys()[0].public_key().public_bytes(), *second);

  // The file holds them newest first, signed; a second load reads the same keys.
  DestinationRatchets reloaded(identity, path);
  ASSERT_EQ(reloaded.keys().size(), 2u);
  EXPECT_EQ(reloaded.keys()[1].public_key().public_bytes(), *first);

  ratchets.set_retained(identity, 1);
  EXPECT_EQ(ratchets.keys().size(), 1u);
  EXPECT_EQ(storage::decode_destination_ratchets(identity, *storage::read_stored_file(path)).size(), 1u);
}

TEST(DestinationRatchets, AFileThatIsNotTheDestinationsIsRefusedAndLeftAlone) {
  TempDir dir;
  const Identity identity;
  struct Case {
    const char* name;
    Bytes content;
  };
  const Case cases[] = {
      {"another identity's", storage::encode_destination_ratchets(Identity(), {Bytes(32, 1)})},
      {"not MessagePack", to_bytes("\x93\x01")},
      {"no signature", pack(MsgpackValue::Map{{"ratchets", pack(MsgpackValue::Array{})}})},
  };
  for (const auto& c : cases) {
    const auto path = dir / "ratchets";
    storage::write_stored_file(path, c.content);
    EXPECT_THROW(DestinationRatchets(identity, path), InvalidArgumentError) << c.name;
    EXPECT_EQ(*storage::read_stored_file(path), c.content) << c.name;
  }
}

struct RatchetStacks : ::testing::Test {
  void SetUp() override { std::tie(server_end, client_end) = connect_in_memory(*server, *client); }

  // The server's destination with ratchets on, announced; returns once the client knows it.
  Destination announced_server(bool enforce) {
    Destination destination(*server, Identity(), Destination::IN, Destination::SINGLE, "ratchet", {"test"});
    destination.enable_ratchets((server.dir / "own_ratchets").string());
    if (enforce) {
      EXPECT_TRUE(destination.enforce_ratchets());
    }
    destination.set_packet_callback([this](const Bytes& data, const Packet&) {
      std::lock_guard lock(mutex);
      received.push_back(std::string(data.begin(), data.end()));
    });
    destination.announce();
    EXPECT_TRUE(eventually([&] { return Identity::recall(*client, destination.hash()).has_value(); }));
    return destination;
  }
  std::vector<std::string> received_now() {
    std::lock_guard lock(mutex);
    return received;
  }

  TestStack server;
  TestStack client;
  std::shared_ptr<MemoryInterface> server_end;
  std::shared_ptr<MemoryInterface> client_end;
  std::mutex mutex;
  std::vector<std::string> received;
};

TEST_F(RatchetStacks, APacketToAnEnforcingDestinationUsesItsRatchet) {
  Destination in = announced_server(true);
  auto& client_core = *HandleAccess::stack(*client);
  auto ratchet = client_core.ratchets->get(key_of(in), core::wall_clock_now());
  ASSERT_TRUE(ratchet);

  Destination out(*client, Identity::recall(*client, in.hash()), Destination::OUT, Destination::SINGLE, "ratchet",
                  {"test"});
  ASSERT_TRUE(out.send(to_bytes("to the ratchet")));
  EXPECT_TRUE(eventually([&] { return received_now().size() == 1; }));

  // One encrypted to the identity key is refused.
  Packet to_identity;
  to_identity.destination_type = DestinationType::SINGLE;
  to_identity.destination_hash = in.hash();
  to_identity.data = in.identity()->encrypt(to_bytes("to the identity"));
  server_end->inject(to_identity.pack());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received_now(), std::vector<std::string>{"to the ratchet"});
}

TEST_F(RatchetStacks, WithoutEnforcementTheIdentityKeyStillWorks) {
  Destination in = announced_server(false);
  Packet to_identity;
  to_identity.destination_type = DestinationType::SINGLE;
  to_identity.destination_hash = in.hash();
  to_identity.data = in.identity()->encrypt(to_bytes("to the identity"));
  server_end->inject(to_identity.pack());
  EXPECT_TRUE(eventually([&] { return received_now().size() == 1; }));
}

TEST_F(RatchetStacks, ARestartedStackRecallsIdentitiesAndRatchetsAtOnce) {
  Destination in = announced_server(true);
  const std::string client_dir = client.dir.str();
  // The ratchet is stored as the reference stores it.
  const auto file = std::filesystem::path(client_dir) / "storage" / "ratchets" / hexrep(in.hash());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  auto stored = storage::read_stored_file(file);
  ASSERT_TRUE(stored);
  auto decoded = storage::decode_received_ratchet(*stored);
  ASSERT_TRUE(decoded);

  // The client stops (saving what it knows) and starts again on its directory, unconnected.
  client_end.reset();
  client.reticulum.reset();
  Reticulum::Options options;
  options.configdir = client_dir;
  options.use_config_interfaces = false;
  options.share_instance = false;
  options.make_default = false;
  Reticulum restarted(options);
  auto identity = Identity::recall(restarted, in.hash());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->get_public_key(), in.identity()->get_public_key());
  EXPECT_EQ(HandleAccess::stack(restarted)->ratchets->get(key_of(in), core::wall_clock_now()), decoded->ratchet);
}
