#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "channel/buffer_engine.h"
#include "channel/channel_engine.h"
#include "channel/channel_outlet.h"
#include "channel/stream_subscriber.h"
#include "hash.h"
#include "rns/buffer.h"

namespace RNS {

class LinkState;
class ChannelState;
class StreamWriterState;
namespace core {
class Stack;
class SerialQueue;
}  // namespace core

// A link's channel on the core thread: the ChannelEngine and BufferEngine, the outlet that
// carries envelopes in link packets, the streams' subscribers, and the writers' send queues,
// drained as the window opens.
class ChannelState final : public std::enable_shared_from_this<ChannelState>, private ChannelOutlet {
 public:
  // How many stream bytes a reader may hold before the channel holds the rest in its ring.
  static constexpr std::size_t READER_BYTE_LIMIT = 256 * 1024;

  static std::shared_ptr<ChannelState> create(const std::shared_ptr<LinkState>& link);
  ~ChannelState() override;

  // Core thread.
  // Whether the link must prove the packet now; a proof held back goes out through the link later.
  bool receive(ByteView envelope, ByteView packet_hash);
  void shutdown();
  bool is_shut_down() const { return engine_.is_shut_down(); }
  ChannelEngine& engine() { return engine_; }
  void open_reader(const std::shared_ptr<StreamSubscriber>& reader);
  void close_reader(const std::shared_ptr<StreamSubscriber>& reader);
  // Holds a writer until it has sent the end of its stream, and drains it as the window opens.
  void register_writer(const std::shared_ptr<StreamWriterState>& writer);
  // Nothing sent waits for its proof and no writer has messages queued.
  bool is_idle() const;
  // See Channel::silence.
  double silence() const;
  // The window may have opened (a delivery, a time-out, the link back from stale): drain the
  // writers' queues and wake whoever waits for it.
  void window_changed();

  // Any thread.
  core::Stack& stack() const { return *stack_; }
  // The link's callback queue: reader notifications run there, in order with its other callbacks.
  const std::shared_ptr<core::SerialQueue>& queue() const { return queue_; }
  std::size_t channel_mdu() const { return mdu_.load(); }
  // Blocks until the window may have opened (or the channel shut down) since `seen`.
  std::uint64_t send_generation() const;
  // Bounded, so a waiter also notices a link that came back from stale.
  void wait_for_send_window(std::uint64_t seen) const;

 private:
  explicit ChannelState(const std::shared_ptr<LinkState>& link);
  void attach_first(const std::shared_ptr<StreamSubscriber>& reader);

  // ChannelOutlet
  std::size_t mdu() const override;
  double rtt() const override;
  bool is_usable() const override;
  std::optional<PacketId> send(ByteView envelope) override;
  void arm_timeout(PacketId packet, double seconds) override;
  void teardown() override;
  void prove(ByteView packet_hash) override;

  std::weak_ptr<LinkState> link_;  // the link owns its channel, not the reverse
  std::shared_ptr<core::Stack> stack_;
  std::shared_ptr<core::SerialQueue> queue_;
  ChannelEngine engine_;
  BufferEngine buffers_;
  std::atomic<std::size_t> mdu_{0};
  bool shut_down_ = false;  // readers and writers released
  // When a message last arrived or a proof of one sent came.
  std::chrono::steady_clock::time_point last_motion_ = std::chrono::steady_clock::now();
  PacketId next_packet_ = 1;
  std::unordered_map<PacketId, Hash32> packets_;
  // Readers by stream id: the first is attached; later ones wait until it closes.
  std::map<std::uint16_t, std::deque<std::shared_ptr<StreamSubscriber>>> readers_;
  // Writers that have not sent the end of their stream yet.
  std::vector<std::shared_ptr<StreamWriterState>> writers_;

  mutable std::mutex send_mutex_;
  mutable std::condition_variable send_ready_;
  std::uint64_t send_generation_ = 0;
};

}  // namespace RNS
