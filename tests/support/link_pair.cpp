/*
 * Builds a link between two test stacks and puts a collector and a writer on stream 0 at each end.
 * The constructor makes an inbound destination on the server, retries path lookup and link
 * establishment from the client, and then waits for the server's established callback before
 * opening the client's end. Callbacks capture the shared state by shared_ptr.
 */
#include "support/link_pair.h"

#include <random>
#include <stdexcept>

#include "rns/identity.h"
#include "rns/transport.h"

namespace testing_support {

void StreamCollector::open(const RNS::Channel& channel) {
  std::lock_guard lock(mutex_);
  // The callback keeps the collector alive through shared_from_this, so the collector must already
  // be owned by a shared_ptr. Holding mutex_ here makes an early take wait until reader_ is
  // assigned.
  reader_ = RNS::Buffer::create_reader(0, channel, [self = shared_from_this()](std::size_t ready) { self->take(ready); });
}

void StreamCollector::take(std::size_t ready) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !held_; });
  // A ready count of 0 marks the end of the stream.
  if (ready == 0) {
    ended_ = true;
  } else {
    RNS::Bytes chunk = reader_->read(ready);
    data_.insert(data_.end(), chunk.begin(), chunk.end());
  }
  changed_.notify_all();
}

bool StreamCollector::wait_end(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

void StreamCollector::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void StreamCollector::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

RNS::Bytes StreamCollector::data() {
  std::lock_guard lock(mutex_);
  return data_;
}

namespace {

void mark_closed(const std::shared_ptr<LinkPair::Shared>& shared, LinkPair::End& end) {
  std::lock_guard lock(shared->mutex);
  // Guards against a second closed callback, because setting a promise twice throws.
  if (end.closed_set) return;
  end.closed_set = true;
  end.closed.set_value();
}

}  // namespace

LinkPair::LinkPair(TestStack& server, TestStack& client, int attempts, std::chrono::seconds per_attempt) {
  server_closed_ = shared_->server.closed.get_future();
  client_closed_ = shared_->client.closed.get_future();
  RNS::Identity identity;
  inbound_.emplace(*server, identity, RNS::Destination::IN, RNS::Destination::SINGLE, "test", std::vector<std::string>{"pair"});
  inbound_->set_link_established_callback([shared = shared_](RNS::Link link) {
    link.set_link_closed_callback([shared](RNS::Link) { mark_closed(shared, shared->server); });
    auto channel = link.get_channel();
    shared->server.collector->open(channel);
    std::lock_guard lock(shared->mutex);
    shared->server.writer = RNS::Buffer::create_writer(0, channel);
    shared->server.link = link;
    shared->server_ready.notify_all();
  });
  // The loop stops once a link is up. A failed path lookup, or an establishment that takes longer
  // than per_attempt, moves on to the next attempt, and a timed-out link is torn down first.
  for (int attempt = 0; attempt < attempts && !shared_->client.link; ++attempt) {
    if (!RNS::Transport::await_path(*client, inbound_->hash(), 5.0)) continue;
    RNS::Destination outbound(*client, RNS::Identity::recall(*client, inbound_->hash()), RNS::Destination::OUT,
                              RNS::Destination::SINGLE, "test", std::vector<std::string>{"pair"});
    auto established = std::make_shared<std::promise<void>>();
    // The promise is shared so that the callback can still set it after this attempt has given up.
    RNS::Link link(outbound, [established](RNS::Link) { established->set_value(); });
    if (established->get_future().wait_for(per_attempt) != std::future_status::ready) {
      link.teardown();
      continue;
    }
    link.set_link_closed_callback([shared = shared_](RNS::Link) { mark_closed(shared, shared->client); });
    shared_->client.link = link;
  }
  if (!shared_->client.link) throw std::runtime_error("no link came up");
  std::unique_lock lock(shared_->mutex);
  // The server's callback may run on another thread after the client's link is up. Waiting on
  // server_ready with a predicate, under the mutex, avoids missing its notify.
  if (!shared_->server_ready.wait_for(lock, per_attempt, [&] { return shared_->server.link.has_value(); })) {
    throw std::runtime_error("the server never saw the link");
  }
  lock.unlock();
  auto channel = shared_->client.link->get_channel();
  shared_->client.collector->open(channel);
  shared_->client.writer = RNS::Buffer::create_writer(0, channel);
}

RNS::Bytes pseudo_random_bytes(std::size_t size, unsigned seed) {
  // A given seed always yields the same bytes. Each byte is the low 8 bits of one 32-bit draw.
  std::mt19937 generator(seed);
  RNS::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

}  // namespace testing_support
