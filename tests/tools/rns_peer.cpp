// A small program on our stack for cross-process and interop tests: it serves a destination or
// fetches from one, moving deterministic bytes through a buffer on stream 0 both ways and
// printing what it sent and received as "<count> <sha256>" lines. With --resource the bytes
// travel as two resources each way instead (random bytes, then compressible ones), each
// reported once proven ("sent") or assembled ("received").
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/resource.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace {

// Command-line settings. send 0 means this peer writes no payload; timeout is in seconds and
// bounds every wait in fetch.
struct Options {
  std::string mode;
  std::optional<std::string> config;
  std::optional<std::string> identity;
  std::string app = "test";
  std::vector<std::string> aspects = {"peer"};
  std::string destination;
  std::size_t send = 0;
  double timeout = 60;
  int loglevel = RNS::LOG_WARNING;
  bool resource = false;
};

// A running SHA-256 that also counts the bytes fed to it. line finishes the digest, so it is
// called once, after the last update.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  void update(RNS::ByteView data) {
    EVP_DigestUpdate(context_, data.data(), data.size());
    count_ += data.size();
  }
  std::string line() {
    unsigned char out[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, out, &length);
    return std::to_string(count_) + " " + RNS::hexrep(RNS::ByteView(out, length));
  }

 private:
  EVP_MD_CTX* context_;
  std::size_t count_ = 0;
};

// The lock keeps lines from sender threads and link callbacks whole. endl flushes, so a parent
// reading the pipe sees each line at once.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// Deterministic bytes: the same xorshift64 generator on every peer, so sizes and digests can be
// compared.
struct Generator {
  // Any nonzero start works: xorshift stays at zero once there, so the state must never be zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Only the low 8 bits of each 64-bit step are used.
    return static_cast<std::uint8_t>(state);
  }
};

// Generates, writes and digests the stream in 64 KiB chunks. For example, a total of 150000 goes
// out as 65536, 65536 and 18928 bytes. Closing the writer lets the other side's reader see the
// end.
void send_bytes(const std::shared_ptr<RNS::RawChannelWriter>& writer, std::size_t total) {
  Digest digest;
  Generator generator;
  RNS::Bytes chunk(64 * 1024);
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t size = std::min(chunk.size(), total - sent);
    for (std::size_t i = 0; i < size; ++i) chunk[i] = generator.next();
    RNS::ByteView piece(chunk.data(), size);
    writer->write(piece);
    digest.update(piece);
    sent += size;
  }
  writer->close();
  say("sent " + digest.line());
}

// The peers' resources: the same generator, its bytes whole or cut to their low four bits.
RNS::Bytes resource_bytes(std::size_t total, bool compressible) {
  RNS::Bytes out(total);
  Generator generator;
  // The mask leaves values 0 to 15 for the compressible resource. Each call starts a fresh
  // generator, so both resources follow the same sequence.
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator.next() & (compressible ? 0x0F : 0xFF));
  return out;
}

std::string digest_line(RNS::ByteView data) {
  Digest digest;
  digest.update(data);
  return digest.line();
}

// Receives resources on a link and sends the two of this peer, one after the other.
struct ResourcePeer {
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  int concluded = 0;

  // Resources are accepted without asking. Every concluded resource, complete or not, counts
  // toward received, so wait also ends on failures.
  void listen(RNS::Link& link) {
    link.set_resource_strategy(RNS::Link::ACCEPT_ALL);
    link.set_resource_concluded_callback([this](RNS::Resource resource) {
      if (resource.status() == RNS::Resource::COMPLETE) {
        say("received " + digest_line(resource.data()));
      } else {
        say("error incoming resource status " + std::to_string(resource.status()));
      }
      std::lock_guard lock(mutex);
      ++received;
      changed.notify_all();
    });
  }
  // Sends the random resource and then the compressible one, waiting for each to conclude before
  // starting the next. concluded counts across both, so the targets are 1 and then 2.
  void send(const RNS::Link& link, std::size_t size) {
    for (bool compressible : {false, true}) {
      RNS::Bytes data = resource_bytes(size, compressible);
      RNS::Resource(data, link, [this, line = digest_line(data)](RNS::Resource resource) {
        say(resource.status() == RNS::Resource::COMPLETE ? "sent " + line
                                                          : "error resource status " + std::to_string(resource.status()));
        std::lock_guard lock(mutex);
        ++concluded;
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      const int expected = compressible ? 2 : 1;
      changed.wait(lock, [&] { return concluded >= expected; });
    }
  }
  bool wait(int received_count, double seconds) {
    std::unique_lock lock(mutex);
    // Returns false when the time runs out before received_count resources have concluded.
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return received >= received_count; });
  }
};

// The sender's byte stream, regenerated to find where a received stream first differs.
struct Expected {
  Generator generator;
  std::size_t offset = 0;
  std::optional<std::size_t> first_difference;
  // offset counts every byte seen. first_difference keeps only the first mismatch; later ones
  // leave it unchanged.
  void check(RNS::ByteView data) {
    for (auto byte : data) {
      if (byte != generator.next() && !first_difference) first_difference = offset;
      ++offset;
    }
  }
};

// One link's receiving side: digests stream 0 and reports at its end.
struct Receiver {
  std::shared_ptr<RNS::RawChannelReader> reader;
  Digest digest;
  Expected expected;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;

  // A positive count is read and checked at once. A count of 0 is taken as the stream's end, which
  // prints the digest and wakes wait.
  void on_ready(std::size_t ready) {
    if (ready > 0) {
      auto data = reader->read(ready);
      digest.update(data);
      expected.check(data);
      return;
    }
    say("received " + digest.line());
    if (expected.first_difference) say("differs at " + std::to_string(*expected.first_difference));
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  }
  bool wait(double seconds) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// Set by the signal handlers. serve polls it every 100 ms.
std::atomic<bool> stopping{false};

int serve(const Options& options) {
  // An identity that loads from the file is reused. Otherwise the fresh one is saved there, so the
  // next run keeps the same destination. Without --identity, each run has a new one.
  RNS::Reticulum reticulum(options.config, options.loglevel);
  RNS::Identity identity;
  if (options.identity) {
    auto stored = RNS::Identity::from_file(*options.identity);
    if (stored) {
      identity = *stored;
    } else {
      identity.to_file(*options.identity);
    }
  }
  RNS::Destination destination(identity, RNS::Destination::IN, RNS::Destination::SINGLE, options.app, options.aspects);
  std::mutex links_mutex;
  std::vector<std::shared_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<ResourcePeer>> resource_peers;
  // Each link gets its own Receiver or ResourcePeer, held in these vectors until serve returns.
  // Sending threads are detached and hold shared pointers to what they use.
  destination.set_link_established_callback([&](RNS::Link link) {
    say("link " + std::to_string(link.mtu()));
    if (options.resource) {
      auto peer = std::make_shared<ResourcePeer>();
      peer->listen(link);
      if (options.send > 0) std::thread([peer, link, size = options.send] { peer->send(link, size); }).detach();
      std::lock_guard lock(links_mutex);
      resource_peers.push_back(peer);
      return;
    }
    auto receiver = std::make_shared<Receiver>();
    auto channel = link.get_channel();
    receiver->reader = RNS::Buffer::create_reader(0, channel, [receiver](std::size_t ready) { receiver->on_ready(ready); });
    auto writer = RNS::Buffer::create_writer(0, channel);
    if (options.send > 0) std::thread(send_bytes, writer, options.send).detach();
    std::lock_guard lock(links_mutex);
    receivers.push_back(receiver);
  });
  // The announce lets fetching peers find a path. The printed hash is what they pass as
  // --destination.
  destination.announce();
  say("destination " + destination.hexhash());
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int fetch(const Options& options) {
  RNS::Reticulum reticulum(options.config, options.loglevel);
  auto hash = RNS::from_hex(options.destination);
  // A single path request can be lost on a loaded machine; ask again every 10 s until the timeout.
  bool found = false;
  // Example: with a timeout of 25 s, the waits are 10, 10 and 5 s.
  for (double waited = 0; !found && waited < options.timeout; waited += 10) {
    found = RNS::Transport::await_path(hash, std::min(10.0, options.timeout - waited));
  }
  if (!found) {
    say("error no path");
    return 1;
  }
  auto identity = RNS::Identity::recall(hash);
  // Prints the hop count and the recalled public key, or "none", which ends the run with 1.
  say("path " + std::to_string(RNS::Transport::hops_to(hash)) + " " + (identity ? RNS::hexrep(identity->get_public_key()) : "none"));
  if (!identity) return 1;
  RNS::Destination destination(identity, RNS::Destination::OUT, RNS::Destination::SINGLE, options.app, options.aspects);
  std::promise<void> established;
  RNS::Link link(destination, [&](RNS::Link) { established.set_value(); });
  // The link must be established within the timeout, or fetch reports it and exits 1.
  if (established.get_future().wait_for(std::chrono::duration<double>(options.timeout)) != std::future_status::ready) {
    say("error link timeout");
    return 1;
  }
  say("link " + std::to_string(link.mtu()));
  if (options.resource) {
    ResourcePeer peer;
    peer.listen(link);
    // The peer first sends its own two resources, blocking until both conclude, and then waits for
    // two incoming ones.
    if (options.send > 0) peer.send(link, options.send);
    const bool finished = peer.wait(2, options.timeout);
    link.teardown();
    return finished ? 0 : 1;
  }
  auto receiver = std::make_shared<Receiver>();
  auto channel = link.get_channel();
  receiver->reader = RNS::Buffer::create_reader(0, channel, [receiver](std::size_t ready) { receiver->on_ready(ready); });
  auto writer = RNS::Buffer::create_writer(0, channel);
  // With send 0 the thread only closes the writer, so the serving side still sees the stream end.
  std::thread sender(send_bytes, writer, options.send);
  bool finished = receiver->wait(options.timeout);
  sender.join();
  // What we sent may still be in flight: closing the link now would cut it off.
  finished = channel.wait_idle(options.timeout) && finished;
  link.teardown();
  return finished ? 0 : 1;
}

// Exit code 2 marks a bad command line.
int usage() {
  std::cerr << "usage: rns-peer serve|fetch [--config DIR] [--identity FILE] [--app NAME] [--aspect A]...\n"
               "                 [--destination HEX] [--send BYTES] [--timeout SECONDS] [--loglevel N] [--resource]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options options;
  options.mode = argv[1];
  bool aspects_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = [&]() -> std::string {
      // A missing value throws, and so do bad numbers in stoull, stod and stoi. Nothing catches
      // these, so the program terminates.
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + argument);
      return argv[++i];
    };
    if (argument == "--config") {
      options.config = value();
    } else if (argument == "--identity") {
      options.identity = value();
    } else if (argument == "--app") {
      options.app = value();
    } else if (argument == "--aspect") {
      // The first --aspect replaces the default "peer" and later ones append. For example,
      // --aspect a --aspect b gives [a, b].
      if (!aspects_given) options.aspects.clear();
      aspects_given = true;
      options.aspects.push_back(value());
    } else if (argument == "--destination") {
      options.destination = value();
    } else if (argument == "--send") {
      options.send = std::stoull(value());
    } else if (argument == "--timeout") {
      options.timeout = std::stod(value());
    } else if (argument == "--resource") {
      options.resource = true;
    } else if (argument == "--loglevel") {
      options.loglevel = std::stoi(value());
    } else {
      return usage();
    }
  }
  // The handlers only set the flag. serve notices it within 100 ms; fetch does not check it.
  std::signal(SIGTERM, [](int) { stopping = true; });
  std::signal(SIGINT, [](int) { stopping = true; });
  if (options.mode == "serve") return serve(options);
  if (options.mode == "fetch") return fetch(options);
  // A mode other than serve or fetch prints usage and exits 2.
  return usage();
}
