// Resources between two stacks over an in-memory link: whole transfers on a lossy link, the
// receiving end's acceptance policy, and transfers cut by a cancel or the link closing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "rns/interfaces/memory_interface.h"
#include "rns/link.h"
#include "rns/resource.h"
#include "support/link_pair.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// The outcome of one transfer, as its first callback reports it; shared with the callbacks, which
// may run after the test's body.
struct Concluded : std::enable_shared_from_this<Concluded> {
  // The promise can be set only once, so call_once lets the first callback win; a later report of
  // the same transfer is dropped instead of throwing std::future_error.
  std::promise<RNS::Resource> promise;
  std::future<RNS::Resource> future = promise.get_future();
  std::once_flag once;
  RNS::Resource::Callback callback() {
    // The callback holds a shared_ptr to this object, so the promise stays alive when the callback
    // runs after the test has returned; shared_from_this needs the object to be owned by a
    // shared_ptr already, which is why every test makes it with make_shared.
    return [self = shared_from_this()](RNS::Resource resource) {
      std::call_once(self->once, [&] { self->promise.set_value(resource); });
    };
  }
  // Returns nullopt if nothing concluded within the limit. A std::future can be read only once, so
  // each Concluded is waited on at most once.
  std::optional<RNS::Resource> wait(std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

struct ResourceLink : ::testing::Test {
  // Must run before pair is used: it connects the two stacks in memory with the given faults (none
  // by default) and only then opens the link pair over that connection.
  void join(RNS::FaultModel faults = {}) {
    RNS::MemoryLinkOptions options;
    options.faults = faults;
    RNS::connect_in_memory(*server, *client, options);
    pair.emplace(server, client);
  }
  TestStack server;
  TestStack client;
  std::optional<LinkPair> pair;
};

// Repeats a 16-character pattern, so the data compresses well. For example, size 20 gives the 16
// characters and then their first 4 again; i % 16 never reaches the literal's terminating null.
RNS::Bytes text(std::size_t size) {
  RNS::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>("<p>meshlark</p>\n"[i % 16]);
  return out;
}

}  // namespace

TEST_F(ResourceLink, ArrivesWholeOverALossyLink) {
  // A lossy link with fixed fault rates and a fixed seed; the transfer still has to deliver every
  // byte.
  join({.drop = 0.05, .duplicate = 0.02, .reorder = 0.02, .seed = 11});
  // Runs once with pseudo-random bytes and once with repeating text, so both compressible and
  // incompressible data cross the link and the compression check at the end compares both ends in
  // each case.
  for (const auto& data : {pseudo_random_bytes(300000, 4), text(200000)}) {
    // Each pass gets fresh Concluded objects, because a promise that was set by the first pass
    // cannot report the second.
    auto received = std::make_shared<Concluded>(), sent = std::make_shared<Concluded>();
    pair->server_link().set_resource_strategy(RNS::Link::ACCEPT_ALL);
    pair->server_link().set_resource_concluded_callback(received->callback());
    RNS::Resource resource(data, pair->client_link(), sent->callback());
    auto arrived = received->wait(60s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->status(), RNS::Resource::COMPLETE);
    EXPECT_EQ(arrived->data(), data);
    EXPECT_FALSE(arrived->initiator());
    // The sender concludes only after the receiver's proof comes back, so it is awaited after the
    // receiving end.
    auto proven = sent->wait(60s);
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->status(), RNS::Resource::COMPLETE);
    EXPECT_EQ(resource.get_progress(), 1.0);
    EXPECT_EQ(resource.is_compressed(), arrived->is_compressed());
    EXPECT_EQ(resource.hash(), arrived->hash());
  }
}

TEST_F(ResourceLink, TheReceiverDecidesWhatItTakes) {
  join();
  const auto data = pseudo_random_bytes(20000, 5);
  RNS::Link& receiving = pair->server_link();
  receiving.set_resource_strategy(RNS::Link::ACCEPT_APP);
  // Shared and atomic because the offer callback may run on another thread and can outlive this
  // test's locals.
  auto offered_size = std::make_shared<std::atomic<std::size_t>>(0);
  receiving.set_resource_callback([offered_size](const RNS::ResourceAdvertisement& offer) {
    *offered_size = offer.get_data_size();
    // Accepts only offers under 10000 bytes. So the 20000-byte resource below is refused, and the
    // sender reports REJECTED, while the 5000-byte one is taken.
    return offer.get_data_size() < 10000;
  });
  auto refused = std::make_shared<Concluded>();
  RNS::Resource too_large(data, pair->client_link(), refused->callback());
  auto outcome = refused->wait(20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), RNS::Resource::REJECTED);
  EXPECT_EQ(offered_size->load(), data.size());

  auto taken = std::make_shared<Concluded>();
  receiving.set_resource_concluded_callback(taken->callback());
  RNS::Resource small(RNS::Bytes(data.begin(), data.begin() + 5000), pair->client_link());
  auto arrived = taken->wait(20s);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->data(), RNS::Bytes(data.begin(), data.begin() + 5000));

  // Without a strategy nothing is taken, as the reference does: the sender hears nothing.
  auto started = std::make_shared<Concluded>();
  // This time the server sends and the client receives. The client link has no strategy set, so
  // its started callback must stay silent and the resource stays ADVERTISED until it is cancelled.
  pair->client_link().set_resource_started_callback(started->callback());
  RNS::Resource ignored(data, pair->server_link());
  EXPECT_EQ(started->future.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(ignored.status(), RNS::Resource::ADVERTISED);
  ignored.cancel();
  EXPECT_EQ(ignored.status(), RNS::Resource::FAILED);
  // One byte over MAX_EFFICIENT_SIZE is refused when the resource is constructed.
  EXPECT_THROW(RNS::Resource(RNS::Bytes(RNS::Resource::MAX_EFFICIENT_SIZE + 1), pair->client_link()), RNS::InvalidArgumentError);
}

TEST_F(ResourceLink, ACancelOrAClosedLinkEndsBothEnds) {
  // Slow enough that the transfer is still under way when it is cut.
  join({.delay = 20ms});
  const auto data = pseudo_random_bytes(900000, 6);
  auto received = std::make_shared<Concluded>(), sent = std::make_shared<Concluded>();
  auto began = std::make_shared<Concluded>();
  pair->server_link().set_resource_strategy(RNS::Link::ACCEPT_ALL);
  pair->server_link().set_resource_started_callback(began->callback());
  pair->server_link().set_resource_concluded_callback(received->callback());
  RNS::Resource cancelled(data, pair->client_link(), sent->callback());
  // Waits until the receiver has started, so the cancel cuts a transfer that is under way at both
  // ends.
  ASSERT_TRUE(began->wait(20s));
  cancelled.cancel();
  auto sender_end = sent->wait(20s);
  auto receiver_end = received->wait(20s);
  ASSERT_TRUE(sender_end && receiver_end);
  EXPECT_EQ(sender_end->status(), RNS::Resource::FAILED);
  EXPECT_EQ(receiver_end->status(), RNS::Resource::FAILED);
  // A failed incoming resource hands over no partial data.
  EXPECT_TRUE(receiver_end->data().empty());

  auto cut = std::make_shared<Concluded>();
  RNS::Resource interrupted(data, pair->client_link(), cut->callback());
  // Tears the link down with no cancel; the sender must still conclude, and it does so with
  // FAILED.
  pair->client_link().teardown();
  auto outcome = cut->wait(20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), RNS::Resource::FAILED);
}
