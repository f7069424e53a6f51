#include "channel/channel_state.h"

#include <algorithm>
#include <chrono>

#include "channel/stream_writer_state.h"
#include "core/stack.h"
#include "link/link_state.h"
#include "rns/log.h"
#include "rns/packet.h"

namespace RNS {

// ---------------------------------------------------------------------------------------------
// ChannelState

std::shared_ptr<ChannelState> ChannelState::create(const std::shared_ptr<LinkState>& link) {
  return std::shared_ptr<ChannelState>(new ChannelState(link));
}

ChannelState::ChannelState(const std::shared_ptr<LinkState>& link)
    : link_(link), stack_(link->stack_ptr()), queue_(link->queue()), engine_(*this), buffers_(engine_) {
  mdu_ = engine_.mdu();
}

ChannelState::~ChannelState() = default;

std::size_t ChannelState::mdu() const {
  auto link = link_.lock();
  return link ? link->mdu() : 0;
}

double ChannelState::rtt() const {
  auto link = link_.lock();
  return link ? link->rtt().value_or(0.0) : 0.0;
}

bool ChannelState::is_usable() const {
  auto link = link_.lock();
  return link && link->status() == Link::ACTIVE;
}

std::optional<PacketId> ChannelState::send(ByteView envelope) {
  auto link = link_.lock();
  if (!link) return std::nullopt;
  const PacketId id = next_packet_++;
  auto hash = link->send(Packet::CHANNEL, envelope, [weak = weak_from_this(), id](bool delivered) {
    auto self = weak.lock();
    if (!self) return;
    self->packets_.erase(id);
    if (delivered) {
      self->last_motion_ = std::chrono::steady_clock::now();
      self->engine_.packet_delivered(id);
    } else {
      self->engine_.packet_timed_out(id);
    }
    self->window_changed();
  });
  if (!hash) return std::nullopt;
  packets_[id] = *hash;
  return id;
}

void ChannelState::arm_timeout(PacketId packet, double seconds) {
  auto link = link_.lock();
  auto found = packets_.find(packet);
  if (link && found != packets_.end()) link->set_receipt_timeout(found->second, seconds);
}

void ChannelState::teardown() {
  // Called from inside the engine: close the link once the engine's call has returned.
  stack_->loop.post([weak = link_] {
    if (auto link = weak.lock()) link->teardown();
  });
}

bool ChannelState::receive(ByteView envelope, ByteView packet_hash) {
  stack_->loop.assert_core_thread();
  last_motion_ = std::chrono::steady_clock::now();
  return engine_.receive(envelope, packet_hash);
}

void ChannelState::prove(ByteView packet_hash) {
  if (auto link = link_.lock()) link->prove(packet_hash);
}

void ChannelState::shutdown() {
  // The engine may have shut itself down already (its retries ran out): the readers and writers
  // are released here all the same.
  if (shut_down_) return;
  shut_down_ = true;
  // What was kept, proven to the sender or not, goes to the readers before the rings go.
  buffers_.lift_limits();
  engine_.resume();
  engine_.shutdown();
  packets_.clear();
  // Readers see the end of their stream after what they hold; writers stop waiting.
  for (auto& [id, queue] : readers_) {
    for (auto& reader : queue) reader->stream_gone();
  }
  readers_.clear();
  for (auto& writer : writers_) writer->fail();
  writers_.clear();
  window_changed();
}

void ChannelState::open_reader(const std::shared_ptr<StreamSubscriber>& reader) {
  stack_->loop.assert_core_thread();
  if (engine_.is_shut_down()) {
    // A link that closed before this reader opened (a peer that answered at once and left): what
    // arrived for the stream was proven, so it is still handed over, then the stream ends. The
    // reader is not kept: it holds this channel, and no shutdown is left to let go of it.
    attach_first(reader);
    reader->stream_gone();
    return;
  }
  auto& queue = readers_[reader->stream_id];
  queue.push_back(reader);
  if (queue.size() == 1) attach_first(reader);  // else it waits until the earlier reader closes
}

void ChannelState::close_reader(const std::shared_ptr<StreamSubscriber>& reader) {
  stack_->loop.assert_core_thread();
  auto found = readers_.find(reader->stream_id);
  if (found == readers_.end()) return;
  auto& queue = found->second;
  const bool was_attached = !queue.empty() && queue.front() == reader;
  std::erase(queue, reader);
  if (!was_attached) return;
  buffers_.close_reader(reader->stream_id);
  if (queue.empty()) {
    readers_.erase(found);
    return;
  }
  attach_first(queue.front());
}

void ChannelState::attach_first(const std::shared_ptr<StreamSubscriber>& reader) {
  reader->attach(buffers_.open_reader(reader->stream_id, READER_BYTE_LIMIT,
                                      [weak = std::weak_ptr(reader)](std::size_t) {
                                        if (auto target = weak.lock()) target->notify();
                                      }));
}

void ChannelState::register_writer(const std::shared_ptr<StreamWriterState>& writer) {
  stack_->loop.assert_core_thread();
  if (engine_.is_shut_down()) {
    writer->fail();
    return;
  }
  writers_.push_back(writer);
}

bool ChannelState::is_idle() const {
  stack_->loop.assert_core_thread();
  if (engine_.tx_ring_size() != 0) return false;
  return std::all_of(writers_.begin(), writers_.end(), [](const auto& writer) { return writer->idle(); });
}

double ChannelState::silence() const {
  stack_->loop.assert_core_thread();
  if (!is_idle()) return 0;
  // A peer whose message (or our proof of it) was lost says nothing until its retransmission
  // timer runs out: on a peer with our round trip and window rules, with a window's first few
  // messages in flight.
  const double link_rtt = rtt();
  const std::size_t in_flight = std::min(engine_.window().window_max(), ChannelWindow::WINDOW);
  const double retransmissions = channel_packet_timeout(1, link_rtt, in_flight) + channel_packet_timeout(2, link_rtt, in_flight);
  const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_motion_).count();
  return std::max(0.0, quiet - retransmissions);
}

void ChannelState::window_changed() {
  stack_->loop.assert_core_thread();
  // A copy: draining sends, and a send may close the link and clear the list.
  const auto writers = writers_;
  for (const auto& writer : writers) {
    if (!writer->idle()) writer->drain();
  }
  std::erase_if(writers_, [](const auto& writer) { return writer->finished(); });
  {
    std::lock_guard lock(send_mutex_);
    ++send_generation_;
  }
  send_ready_.notify_all();
}

std::uint64_t ChannelState::send_generation() const {
  std::lock_guard lock(send_mutex_);
  return send_generation_;
}

void ChannelState::wait_for_send_window(std::uint64_t seen) const {
  std::unique_lock lock(send_mutex_);
  send_ready_.wait_for(lock, std::chrono::seconds(1), [&] { return send_generation_ != seen; });
}

}  // namespace RNS
