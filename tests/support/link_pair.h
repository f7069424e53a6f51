#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/link.h"
#include "support/stacks.h"

namespace testing_support {

// Collects what a buffer reader delivers and tells when its stream ended.
class StreamCollector : public std::enable_shared_from_this<StreamCollector> {
 public:
  // Opens the reader of stream 0; its ready calls wait until it is stored.
  void open(const RNS::Channel& channel);
  bool wait_end(std::chrono::seconds limit);
  RNS::Bytes data();
  // While held, ready calls block: a reader that stops reading, as a busy program's does.
  void hold();
  void release();

 private:
  void take(std::size_t ready);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<RNS::RawChannelReader> reader_;
  RNS::Bytes data_;
  bool ended_ = false;
  bool held_ = false;
};

// A link between a client and a server stack, with a buffer reader and writer on stream 0 at
// each end. Establishment is retried, so it also works over lossy in-memory links. Everything
// the stacks' callbacks touch is shared, so callbacks that run after the pair is gone are safe.
class LinkPair {
 public:
  LinkPair(TestStack& server, TestStack& client, int attempts = 5,
           std::chrono::seconds per_attempt = std::chrono::seconds(20));

  struct End {
    std::optional<RNS::Link> link;
    std::shared_ptr<StreamCollector> collector = std::make_shared<StreamCollector>();
    std::shared_ptr<RNS::RawChannelWriter> writer;
    std::promise<void> closed;
    bool closed_set = false;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable server_ready;
    End server;
    End client;
  };

  RNS::Link& client_link() { return *shared_->client.link; }
  RNS::Link& server_link() { return *shared_->server.link; }
  StreamCollector& at_server() { return *shared_->server.collector; }
  StreamCollector& at_client() { return *shared_->client.collector; }
  RNS::RawChannelWriter& server_writer() { return *shared_->server.writer; }
  RNS::RawChannelWriter& client_writer() { return *shared_->client.writer; }
  bool wait_server_closed(std::chrono::seconds limit) { return wait(server_closed_, limit); }
  bool wait_client_closed(std::chrono::seconds limit) { return wait(client_closed_, limit); }

 private:
  static bool wait(std::future<void>& closed, std::chrono::seconds limit) {
    return closed.wait_for(limit) == std::future_status::ready;
  }
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<RNS::Destination> inbound_;
  std::future<void> server_closed_;
  std::future<void> client_closed_;
};

RNS::Bytes pseudo_random_bytes(std::size_t size, unsigned seed);

}  // namespace testing_support
