/*
 * Gives application threads handles onto a channel and its byte streams; each handle is a thin
 * wrapper over a shared state object owned with the stack's core thread. Queries and closes run on
 * that thread through loop.call, which waits for the result. Destructors and resume use loop.post,
 * so they return without waiting. Buffer's factories check the stream id against STREAM_ID_MAX,
 * build a reader, writer or tap state, and register it with the channel's state before returning a
 * handle. Writer calls go straight to their state object.
 */
#include "rns/buffer.h"

#include <chrono>
#include <stdexcept>

#include <asio/steady_timer.hpp>

#include "channel/channel_state.h"
#include "channel/stream_reader_state.h"
#include "channel/stream_tap_state.h"
#include "channel/stream_writer_state.h"
#include "core/stack.h"
#include "handle_access.h"
#include "link/link_state.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

std::size_t Channel::mdu() const { return state_->channel_mdu(); }

bool Channel::is_ready_to_send() const {
  return state_->stack().loop.call([&] { return state_->engine().is_ready_to_send(); });
}

bool Channel::wait_idle(std::optional<double> timeout_seconds) const {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated waits for the send window all count against the same
  // total; with no timeout the loop waits until the channel is idle or shut down.
  auto deadline = timeout_seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                      std::chrono::duration<double>(*timeout_seconds)))
                                  : std::nullopt;
  for (;;) {
    // Read before the idle check, so the wait below is tied to the state that this check saw.
    const std::uint64_t generation = state_->send_generation();
    auto [idle, shut] = state_->stack().loop.call([&] { return std::pair(state_->is_idle(), state_->is_shut_down()); });
    // True only when idle and not shut down; a shut-down channel ends the wait with false even if
    // it is idle.
    if (idle || shut) return idle && !shut;
    if (deadline && Clock::now() >= *deadline) return false;
    state_->wait_for_send_window(generation);
  }
}

double Channel::silence() const {
  return state_->stack().loop.call([&] { return state_->silence(); });
}

// ---------------------------------------------------------------------------------------------

RawChannelReader::~RawChannelReader() {
  // The stack's reference to the reader state outlives this handle only until it is closed.
  auto state = state_;
  // Posted rather than called so the destructor never blocks on the core thread; the lambda holds
  // its own copy of the shared pointer, keeping the state alive until close runs.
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
  try {
    // A dropped writer ends with close(false), while an explicit close() passes true; a throw is
    // logged here because an exception leaving a destructor would terminate the program.
    state_->close(false);
  } catch (const std::exception& error) {
    log(std::string("Ending a dropped stream writer failed: ") + error.what(), LOG_ERROR);
  }
}

std::size_t RawChannelWriter::write(ByteView data) {
  state_->write(data);
  // The whole input is reported as written once state_->write returns.
  return data.size();
}

void RawChannelWriter::flush() { state_->flush(); }

void RawChannelWriter::close() { state_->close(true); }

// ---------------------------------------------------------------------------------------------

StreamTap::~StreamTap() {
  try {
    close();
  } catch (const std::exception& error) {
    log(std::string("Closing a stream tap failed: ") + error.what(), LOG_ERROR);
  }
}

void StreamTap::resume() {
  // Posted without waiting, with a copy of the state so it stays alive even if this handle is
  // dropped first.
  state_->channel->stack().loop.post([state = state_] { state->resume(); });
}

void StreamTap::close() {
  state_->channel->stack().loop.call([&] { state_->close(); });
}

void StreamTap::post(std::function<void()> work) {
  state_->channel->stack().loop.post([state = state_, work = std::move(work)] {
    // The closed check runs on the core thread when the work is picked up, so work posted before
    // close() is skipped instead of running afterwards.
    if (!state->is_closed()) work();
  });
}

void StreamTap::post_after(double seconds, std::function<void()> work) {
  auto& loop = state_->channel->stack().loop;
  // The timer is shared and captured by its own completion handler, which keeps it alive until the
  // handler runs; a non-zero error code, such as a cancelled wait, skips the work, as does a
  // closed tap.
  auto timer = std::make_shared<asio::steady_timer>(
      loop.context(), std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, state = state_, work = std::move(work)](const std::error_code& error) {
    if (!error && !state->is_closed()) work();
  });
  // track changes the tap state, so it is done directly only on the core thread and is posted
  // there otherwise.
  if (loop.on_core_thread()) {
    state_->track(timer);
  } else {
    loop.post([state = state_, timer] { state->track(timer); });
  }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<RawChannelReader> Buffer::create_reader(std::uint16_t stream_id, const Channel& channel,
                                                        RawChannelReader::ReadyCallback ready_callback) {
  // Checked before any state is built, so a bad id throws without touching the channel.
  if (stream_id > STREAM_ID_MAX) throw InvalidArgumentError("Stream id " + std::to_string(stream_id) + " is out of range");
  // The reader state is built on the calling thread and only registered on the core thread; call
  // waits, so the reader is open before the handle is returned.
  auto state = std::make_shared<StreamReaderState>(HandleAccess::state(channel), stream_id, std::move(ready_callback));
  HandleAccess::state(channel)->stack().loop.call([&] { HandleAccess::state(channel)->open_reader(state); });
  return HandleAccess::shared<RawChannelReader>(state);
}

std::shared_ptr<RawChannelWriter> Buffer::create_writer(std::uint16_t stream_id, const Channel& channel) {
  if (stream_id > STREAM_ID_MAX) throw InvalidArgumentError("Stream id " + std::to_string(stream_id) + " is out of range");
  // Unlike the reader, the writer state is both created and registered inside the core-thread
  // call.
  auto state = HandleAccess::state(channel)->stack().loop.call([&] {
    auto created = std::make_shared<StreamWriterState>(HandleAccess::state(channel), stream_id);
    HandleAccess::state(channel)->register_writer(created);
    return created;
  });
  return HandleAccess::shared<RawChannelWriter>(state);
}

std::shared_ptr<StreamTap> Buffer::attach_consumer(std::uint16_t stream_id, const Channel& channel,
                                                   std::shared_ptr<StreamConsumer> consumer) {
  if (stream_id > STREAM_ID_MAX) throw InvalidArgumentError("Stream id " + std::to_string(stream_id) + " is out of range");
  if (!consumer) throw InvalidArgumentError("A stream tap needs a consumer");
  auto state = std::make_shared<StreamTapState>(HandleAccess::state(channel), stream_id, std::move(consumer));
  HandleAccess::state(channel)->stack().loop.call([&] { HandleAccess::state(channel)->open_reader(state); });
  return HandleAccess::shared<StreamTap>(state);
}

std::pair<std::shared_ptr<RawChannelReader>, std::shared_ptr<RawChannelWriter>> Buffer::create_bidirectional_buffer(
    std::uint16_t receive_stream_id, std::uint16_t send_stream_id, const Channel& channel,
    RawChannelReader::ReadyCallback ready_callback) {
  // Braced initialisation evaluates left to right, so the reader is created and registered before
  // the writer's id is checked.
  return {create_reader(receive_stream_id, channel, std::move(ready_callback)), create_writer(send_stream_id, channel)};
}

}  // namespace RNS
