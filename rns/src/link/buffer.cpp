/*
 * Gives user threads blocking handles onto a link's channel. Each call runs its part on the
 * stack's core thread through loop.call. A wait that cannot be met at once sleeps in
 * wait_for_send_window until the channel's send generation moves on. Reader and writer handles
 * wrap shared state objects that the core also holds, and their destructors post a close to the
 * core instead of blocking.
 */
#include "rns/buffer.h"

#include <chrono>
#include <deque>
#include <stdexcept>

#include "channel/channel_exception.h"
#include "core/stack.h"
#include "link/channel_state.h"
#include "link/link_state.h"

namespace RNS {

std::size_t Channel::mdu() const { return state_->channel_mdu(); }

bool Channel::is_ready_to_send() const {
  return state_->stack().loop.call([&] { return state_->engine().is_ready_to_send(); });
}

bool Channel::wait_idle(std::optional<double> timeout_seconds) const {
  using Clock = std::chrono::steady_clock;
  // No timeout means waiting without end; with 0.5 the deadline is half a second from now, checked
  // once per pass after each wake-up.
  auto deadline = timeout_seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                      std::chrono::duration<double>(*timeout_seconds)))
                                  : std::nullopt;
  for (;;) {
    // The generation is read before the check, so a window change between the check and the wait
    // is not missed. The result is true only when the transmit ring is empty and the channel is
    // not shut down; a shut channel ends the wait with false.
    const std::uint64_t generation = state_->send_generation();
    auto [idle, shut] = state_->stack().loop.call([&] {
      return std::pair(state_->engine().tx_ring_size() == 0, state_->is_shut_down());
    });
    if (idle || shut) return idle && !shut;
    if (deadline && Clock::now() >= *deadline) return false;
    state_->wait_for_send_window(generation);
  }
}

// ---------------------------------------------------------------------------------------------

RawChannelReader::~RawChannelReader() {
  // The stack's reference to the reader state outlives this handle only until it is closed.
  auto state = state_;
  // The posted lambda holds its own copy of the shared pointer, so the state lives until the core
  // has closed it.
  state->channel->stack().loop.post([state] { state->close(); });
}

Bytes RawChannelReader::read(std::size_t size) {
  return state_->channel->stack().loop.call([&] { return state_->read(size); });
}

std::size_t RawChannelReader::available() const {
  return state_->channel->stack().loop.call([&] { return state_->available(); });
}

bool RawChannelReader::at_eof() const {
  return state_->channel->stack().loop.call([&] { return state_->at_end(); });
}

void RawChannelReader::close() {
  state_->channel->stack().loop.call([&] { state_->close(); });
}

// ---------------------------------------------------------------------------------------------

RawChannelWriter::~RawChannelWriter() {
  // A writer dropped without close() still ends its stream, if the window lets it right now.
  auto state = state_;
  state->channel->stack().loop.post([state] {
    // Checked again on the core, because by then the writer may already be closed or the channel
    // shut down.
    if (state->writer && !state->writer->is_closed() && !state->channel->is_shut_down()) state->writer->close();
  });
}

std::size_t RawChannelWriter::write(ByteView data) {
  // Messages are built here, on the caller's thread (chunking and the compression decision cost
  // CPU the stack's core thread should not spend); the core only sends them.
  constexpr std::size_t kBatch = 8;
  ChannelState& channel = *state_->channel;
  const std::uint16_t stream_id = state_->writer->stream_id();
  const std::size_t max_data_len = StreamWriter::max_data_len(channel.channel_mdu());
  struct Prepared {
    Bytes message;
    std::size_t covers;
  };
  std::deque<Prepared> prepared;
  std::size_t offset = 0;
  while (offset < data.size() || !prepared.empty()) {
    while (prepared.size() < kBatch && offset < data.size()) {
      Prepared next;
      // encode returns how many input bytes the message covers; if a 1000-byte write is covered as
      // 400, 400 and 200, offset goes 400, 800, 1000 and the inner loop stops.
      next.covers = StreamWriter::encode(stream_id, data.subspan(offset), max_data_len, next.message);
      offset += next.covers;
      prepared.push_back(std::move(next));
    }
    // Read before the core call so that a window opening in between still wakes the wait below.
    const std::uint64_t generation = channel.send_generation();
    std::optional<std::size_t> sent = channel.stack().loop.call([&]() -> std::optional<std::size_t> {
      if (channel.is_shut_down()) return std::nullopt;
      std::size_t count = 0;
      // Sends in order and stops at the first message send_encoded refuses, so count is the length
      // of the prefix sent. A ChannelException becomes a std::runtime_error.
      try {
        while (count < prepared.size() && state_->writer->send_encoded(prepared[count].message)) ++count;
      } catch (const ChannelException& error) {
        throw std::runtime_error(std::string("Buffer write failed: ") + error.what());
      }
      return count;
    });
    // nullopt means the channel shut down before this batch; messages sent on earlier passes stay
    // sent.
    if (!sent) throw std::runtime_error("Buffer write failed: the link is closed");
    prepared.erase(prepared.begin(), prepared.begin() + static_cast<std::ptrdiff_t>(*sent));
    // The thread sleeps only when nothing went out; after partial progress it tops the batch up
    // and tries again at once.
    if (*sent == 0) channel.wait_for_send_window(generation);
  }
  // The loop ends only when every byte has been encoded and sent, so the full size is returned.
  return data.size();
}

void RawChannelWriter::close() {
  ChannelState& channel = *state_->channel;
  for (;;) {
    const std::uint64_t generation = channel.send_generation();
    // Repeats until the writer's close() succeeds; a shut channel or an already closed writer
    // counts as done.
    bool done = channel.stack().loop.call([&] {
      if (channel.is_shut_down() || state_->writer->is_closed()) return true;
      return state_->writer->close();
    });
    if (done) return;
    channel.wait_for_send_window(generation);
  }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<RawChannelReader> Buffer::create_reader(std::uint16_t stream_id, const Channel& channel,
                                                        RawChannelReader::ReadyCallback ready_callback) {
  if (stream_id > STREAM_ID_MAX) throw std::invalid_argument("Stream id " + std::to_string(stream_id) + " is out of range");
  auto state = std::make_shared<StreamReaderState>(channel.state(), stream_id, std::move(ready_callback));
  // The reader is registered with the channel on the core, and this completes before the handle is
  // returned.
  channel.state()->stack().loop.call([&] { channel.state()->open_reader(state); });
  return std::make_shared<RawChannelReader>(state);
}

std::shared_ptr<RawChannelWriter> Buffer::create_writer(std::uint16_t stream_id, const Channel& channel) {
  if (stream_id > STREAM_ID_MAX) throw std::invalid_argument("Stream id " + std::to_string(stream_id) + " is out of range");
  // Unlike the reader's state, the writer's state is built on the core thread itself.
  auto state = channel.state()->stack().loop.call(
      [&] { return std::make_shared<StreamWriterState>(channel.state(), stream_id); });
  return std::make_shared<RawChannelWriter>(state);
}

std::pair<std::shared_ptr<RawChannelReader>, std::shared_ptr<RawChannelWriter>> Buffer::create_bidirectional_buffer(
    std::uint16_t receive_stream_id, std::uint16_t send_stream_id, const Channel& channel,
    RawChannelReader::ReadyCallback ready_callback) {
  // Braced initialisation runs the reader first. If the send id is then refused, the new reader
  // handle is destroyed, which posts its close.
  return {create_reader(receive_stream_id, channel, std::move(ready_callback)), create_writer(send_stream_id, channel)};
}

}  // namespace RNS
