// Two stacks in one process joined by in-memory interfaces: announces, paths, links, buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/transport.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using testing_support::TestStack;

namespace {

// Collects what a reader delivers and tells when its stream ended.
class Collector {
 public:
  void take(RNS::RawChannelReader& reader, std::size_t ready) {
    std::lock_guard lock(mutex_);
    if (ready == 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    RNS::Bytes chunk = reader.read(ready);
    data_.insert(data_.end(), chunk.begin(), chunk.end());
    changed_.notify_all();
  }
  bool wait_end(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  RNS::Bytes data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  RNS::Bytes data_;
  bool ended_ = false;
};

RNS::Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  RNS::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

struct TwoStacks : ::testing::Test {
  TestStack server;
  TestStack client;
  void join(const RNS::MemoryLinkOptions& options = {}) { RNS::connect_in_memory(*server, *client, options); }
};

}  // namespace

TEST_F(TwoStacks, PathToAnnouncedDestinationAndRecall) {
  join();
  RNS::Identity identity;
  RNS::Destination destination(*server, identity, RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP", {"80"});
  destination.announce();
  ASSERT_TRUE(RNS::Transport::await_path(*client, destination.hash(), 5.0));
  EXPECT_EQ(RNS::Transport::hops_to(*client, destination.hash()), 1);
  auto recalled = RNS::Identity::recall(*client, destination.hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->get_public_key(), identity.get_public_key());
}

TEST_F(TwoStacks, PathRequestIsAnsweredForLocalDestination) {
  join();
  RNS::Destination destination(*server, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP", {"80"});
  // No announce: the client's path request alone must bring the answer.
  ASSERT_TRUE(RNS::Transport::await_path(*client, destination.hash(), 5.0));
  EXPECT_FALSE(RNS::Transport::await_path(*client, RNS::Bytes(16, 0xAB), 0.5));
}

TEST_F(TwoStacks, LinkCarriesBuffersBothWaysAndTearsDown) {
  join();
  RNS::Identity identity;
  RNS::Destination inbound(*server, identity, RNS::Destination::IN, RNS::Destination::SINGLE, "test", {"link"});
  std::promise<RNS::Link> server_link;
  std::promise<void> server_closed;
  Collector at_server;
  std::shared_ptr<RNS::RawChannelReader> server_reader;
  std::shared_ptr<RNS::RawChannelWriter> server_writer;
  inbound.set_link_established_callback([&](RNS::Link link) {
    if (std::getenv("DELAY_READER")) std::this_thread::sleep_for(200ms);
    link.set_link_closed_callback([&](RNS::Link) { server_closed.set_value(); });
    auto channel = link.get_channel();
    server_reader = RNS::Buffer::create_reader(0, channel, [&](std::size_t ready) { at_server.take(*server_reader, ready); });
    server_writer = RNS::Buffer::create_writer(0, channel);
    server_link.set_value(link);
  });
  ASSERT_TRUE(RNS::Transport::await_path(*client, inbound.hash(), 5.0));

  RNS::Destination outbound(*client, RNS::Identity::recall(*client, inbound.hash()), RNS::Destination::OUT,
                            RNS::Destination::SINGLE, "test", {"link"});
  std::promise<void> established;
  std::promise<void> client_closed;
  RNS::Link link(outbound, [&](RNS::Link) { established.set_value(); }, [&](RNS::Link) { client_closed.set_value(); });
  ASSERT_EQ(established.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(link.mtu(), 8192u);  // the TCP figure the in-memory link mimics
  auto remote = server_link.get_future();
  ASSERT_EQ(remote.wait_for(10s), std::future_status::ready);

  Collector at_client;
  std::shared_ptr<RNS::RawChannelReader> client_reader;
  auto channel = link.get_channel();
  client_reader = RNS::Buffer::create_reader(0, channel, [&](std::size_t ready) { at_client.take(*client_reader, ready); });
  auto client_writer = RNS::Buffer::create_writer(0, channel);

  const auto upload = random_bytes(1 << 20, 1);
  const auto download = random_bytes(1 << 20, 2);
  auto sending = std::async(std::launch::async, [&] {
    server_writer->write(download);
    server_writer->close();
  });
  client_writer->write(upload);
  client_writer->close();
  ASSERT_TRUE(at_server.wait_end(60s));
  ASSERT_TRUE(at_client.wait_end(20s)) << "client got " << at_client.data().size() << " eof " << client_reader->at_eof() << " avail " << client_reader->available() << " sent " << (sending.wait_for(0s) == std::future_status::ready);
  sending.get();
  EXPECT_EQ(at_server.data(), upload);
  EXPECT_EQ(at_client.data(), download);

  link.teardown();
  EXPECT_EQ(client_closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_closed.get_future().wait_for(10s), std::future_status::ready);
}
