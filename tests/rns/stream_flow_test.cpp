// Streams over a link between two in-memory stacks: how a writer's bytes leave (full messages,
// the end of the stream riding in the last), and core-thread consumers with their pauses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "channel/channel_state.h"
#include "core/stack.h"
#include "handle_access.h"
#include "rns/buffer.h"
#include "support/link_pair.h"
#include "support/stacks.h"
#include "support/stream_samples.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Takes at most `take_limit` bytes of each offer (everything when 0), records what it took and
// how the stream ended.
class Consumer final : public RNS::StreamConsumer {
 public:
  explicit Consumer(std::size_t take_limit = 0) : take_limit_(take_limit) {}

  std::size_t on_stream_data(RNS::ByteView data) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    const std::size_t taken = refusing_ ? 0 : take_limit_ == 0 ? data.size() : std::min(take_limit_, data.size());
    RNS::append(received_, data.first(taken));
    if (taken < data.size()) ++pauses_;
    changed_.notify_all();
    return taken;
  }
  void on_stream_end(bool eof_seen) override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    eof_seen_ = eof_seen;
    changed_.notify_all();
  }

  bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }
  void set_refusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t take_limit_;
  bool refusing_ = false;
  RNS::Bytes received_;
  std::size_t calls_ = 0;
  std::size_t pauses_ = 0;
  bool ended_ = false;
  bool eof_seen_ = false;
};

struct StreamFlow : ::testing::Test {
  RNS::Channel server_channel() { return pair.server_link().get_channel(); }
  RNS::Channel client_channel() { return pair.client_link().get_channel(); }
  // Channel messages the server has taken in so far.
  std::uint16_t messages_received() {
    auto channel = server_channel();
    const auto& state = RNS::HandleAccess::state(channel);
    return RNS::HandleAccess::stack(*server)->loop.call([&] { return state->engine().next_rx_sequence(); });
  }

  TestStack server;
  TestStack client;
  bool joined = (RNS::connect_in_memory(*server, *client), true);  // before the pair's link
  LinkPair pair{server, client};
};

}  // namespace

TEST_F(StreamFlow, WritesLeaveInFullMessagesWithTheEndInTheLast) {
  const std::size_t full = client_channel().mdu() - 2;  // a stream message's data bytes
  struct Case {
    const char* name;
    std::vector<RNS::Bytes> writes;
    std::size_t messages;
  };
  const std::vector<Case> cases = {
      {"nothing: the end alone", {}, 1},
      {"many small writes", std::vector<RNS::Bytes>(40, random_bytes(100)), 1},
      {"pieces of 4096", std::vector<RNS::Bytes>(5, random_bytes(4096)), (5 * 4096 + full - 1) / full},
      {"one large write", {random_bytes(3 * full + 10)}, 4},
      {"compressible text: a chunk per message", {text_bytes(3 * full)}, (3 * full + 16383) / 16384},
  };
  std::uint16_t stream_id = 1;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto consumer = std::make_shared<Consumer>();
    auto tap = RNS::Buffer::attach_consumer(stream_id, server_channel(), consumer);
    const std::uint16_t before = messages_received();
    auto writer = RNS::Buffer::create_writer(stream_id++, client_channel());
    RNS::Bytes sent;
    for (const auto& piece : test.writes) {
      writer->write(piece);
      RNS::append(sent, piece);
    }
    writer->close();
    ASSERT_TRUE(consumer->wait_until([&] { return consumer->ended_; }));
    EXPECT_TRUE(consumer->eof_seen_);
    EXPECT_EQ(consumer->received_, sent);
    EXPECT_EQ(static_cast<std::uint16_t>(messages_received() - before), test.messages);
  }
}

TEST_F(StreamFlow, FlushSendsTheCarriedTailAndDroppingAWriterEndsItsStream) {
  auto consumer = std::make_shared<Consumer>();
  auto tap = RNS::Buffer::attach_consumer(1, server_channel(), consumer);
  auto writer = RNS::Buffer::create_writer(1, client_channel());
  const auto piece = random_bytes(100);
  writer->write(piece);
  writer->flush();
  ASSERT_TRUE(consumer->wait_until([&] { return consumer->received_.size() == piece.size(); }));
  writer->write(piece);
  writer.reset();
  ASSERT_TRUE(consumer->wait_until([&] { return consumer->ended_; }));
  EXPECT_TRUE(consumer->eof_seen_);
  EXPECT_EQ(consumer->received_, RNS::concat(piece, piece));
}

TEST_F(StreamFlow, WritesThrowOnceTheLinkClosedAndAfterClose) {
  auto writer = RNS::Buffer::create_writer(1, client_channel());
  writer->close();
  EXPECT_THROW(writer->write(random_bytes(10)), std::logic_error);
  auto second = RNS::Buffer::create_writer(2, client_channel());
  pair.client_link().teardown();
  ASSERT_TRUE(pair.wait_client_closed(10s));
  EXPECT_THROW(second->write(random_bytes(10)), std::runtime_error);
  EXPECT_NO_THROW(second->close());
}

// A channel whose retries ran out shuts itself down before it closes its link; the writers
// waiting for room must be released by that close all the same.
TEST_F(StreamFlow, AWriterWaitingForRoomIsReleasedWhenRetriesRunOut) {
  auto writing = std::async(std::launch::async, [&] {
    const RNS::Bytes piece = random_bytes(64 * 1024);
    for (;;) pair.server_writer().write(piece);
  });
  ASSERT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  auto channel = server_channel();
  const auto& state = RNS::HandleAccess::state(channel);
  RNS::HandleAccess::stack(*server)->loop.call([&] {
    state->engine().shutdown();  // what running out of retries does first
    pair.server_link().teardown();
  });
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(writing.get(), std::runtime_error);
}

TEST_F(StreamFlow, APausedConsumerGetsTheRestOnResumeThenTheEnd) {
  // Small takes with a pause after each: more than a reader holds, so the channel keeps the
  // rest and the sender waits on its window, and nothing is lost or reordered.
  auto consumer = std::make_shared<Consumer>(7000);
  auto tap = RNS::Buffer::attach_consumer(1, server_channel(), consumer);
  const auto data = random_bytes(600'000);
  auto sending = std::thread([&] {
    auto writer = RNS::Buffer::create_writer(1, client_channel());
    writer->write(data);
    writer->close();
  });
  std::size_t seen_pauses = 0;
  while (consumer->wait_until([&] { return consumer->ended_ || consumer->pauses_ > seen_pauses; })) {
    std::unique_lock lock(consumer->mutex_);
    if (consumer->ended_) break;
    seen_pauses = consumer->pauses_;
    lock.unlock();
    tap->resume();
  }
  sending.join();
  EXPECT_TRUE(consumer->ended_);
  EXPECT_TRUE(consumer->eof_seen_);
  EXPECT_EQ(consumer->received_, data);
  EXPECT_GT(consumer->pauses_, 50u);
}

TEST_F(StreamFlow, AStreamPausedWhenTheLinkClosesIsStillHandedOverThenEnds) {
  auto consumer = std::make_shared<Consumer>();
  consumer->set_refusing(true);
  auto tap = RNS::Buffer::attach_consumer(1, server_channel(), consumer);
  auto writer = RNS::Buffer::create_writer(1, client_channel());
  const auto data = random_bytes(300'000);
  writer->write(data);
  writer->flush();
  ASSERT_TRUE(client_channel().wait_idle(30.0));  // all of it proven, so the server keeps it
  pair.client_link().teardown();
  ASSERT_TRUE(pair.wait_server_closed(10s));
  {
    std::lock_guard lock(consumer->mutex_);
    EXPECT_FALSE(consumer->ended_) << "the end comes only after every byte was taken";
    EXPECT_TRUE(consumer->received_.empty());
  }
  consumer->set_refusing(false);
  tap->resume();
  ASSERT_TRUE(consumer->wait_until([&] { return consumer->ended_; }));
  EXPECT_FALSE(consumer->eof_seen_);
  EXPECT_EQ(consumer->received_, data);
}

TEST_F(StreamFlow, ClosingATapFromAnotherThreadStopsItsCalls) {
  auto consumer = std::make_shared<Consumer>();
  std::weak_ptr<Consumer> released = consumer;
  auto tap = RNS::Buffer::attach_consumer(1, server_channel(), consumer);
  std::atomic<bool> stop{false};
  auto sending = std::thread([&] {
    auto writer = RNS::Buffer::create_writer(1, client_channel());
    const auto piece = random_bytes(16384);
    while (!stop) writer->write(piece);
    writer->close();
  });
  ASSERT_TRUE(consumer->wait_until([&] { return consumer->received_.size() > 200'000; }));
  tap->close();
  std::size_t calls_at_close = 0;
  {
    std::lock_guard lock(consumer->mutex_);
    calls_at_close = consumer->calls_;
  }
  std::this_thread::sleep_for(200ms);  // the sender goes on meanwhile; the server discards it
  stop = true;
  sending.join();
  EXPECT_TRUE(client_channel().wait_idle(30.0)) << "discarded data is still taken and proven";
  std::lock_guard lock(consumer->mutex_);
  EXPECT_EQ(consumer->calls_, calls_at_close);
  EXPECT_FALSE(consumer->ended_);
  EXPECT_EQ(released.use_count(), 1) << "the stack let the consumer go";
}

TEST_F(StreamFlow, TapWorkRunsOnTheCoreUntilTheTapCloses) {
  auto tap = RNS::Buffer::attach_consumer(1, server_channel(), std::make_shared<Consumer>());
  auto& loop = RNS::HandleAccess::stack(*server)->loop;
  std::promise<bool> posted;
  std::promise<bool> delayed;
  tap->post([&] { posted.set_value(loop.on_core_thread()); });
  tap->post_after(0.05, [&] { delayed.set_value(loop.on_core_thread()); });
  EXPECT_TRUE(posted.get_future().get());
  EXPECT_TRUE(delayed.get_future().get());
  std::atomic<bool> ran{false};
  tap->post_after(0.5, [&] { ran = true; });  // due well after the close
  tap->close();
  tap->post([&] { ran = true; });
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(ran);
}

// A consumer that comes after the link closed still gets what arrived for its stream (a peer
// that answered at once and left), then the end; with nothing held it ends at once.
TEST_F(StreamFlow, AConsumerOnAClosedLinkGetsWhatArrivedThenEnds) {
  const auto data = random_bytes(3000);
  auto writer = RNS::Buffer::create_writer(1, client_channel());
  writer->write(data);
  writer->flush();
  ASSERT_TRUE(client_channel().wait_idle(30.0));
  pair.client_link().teardown();
  ASSERT_TRUE(pair.wait_server_closed(10s));
  for (const std::uint16_t stream : {1, 2}) {
    SCOPED_TRACE(stream);
    auto consumer = std::make_shared<Consumer>();
    auto tap = RNS::Buffer::attach_consumer(stream, server_channel(), consumer);
    ASSERT_TRUE(consumer->wait_until([&] { return consumer->ended_; }));
    EXPECT_FALSE(consumer->eof_seen_);
    EXPECT_EQ(consumer->received_, stream == 1 ? data : RNS::Bytes{});
  }
}
