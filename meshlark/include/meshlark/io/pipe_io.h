#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"
#include "meshlark/io/silence.h"

namespace meshlark {

// Fixed-size ring buffer. writes block when full. good for backpressure.
//
// One producing thread writes, one consuming thread reads; `close` and `flush` may come from
// either side or a third thread. Bytes are copied straight between the caller's buffer and the
// ring, in at most two pieces per step, with no lock held: the writer owns the free region and
// the reader the buffered one, and the count of buffered bytes hands regions over. A side that
// must wait spins briefly, then blocks on its condition variable.
//
// A writer that must never wait (a network stack's event loop) stores only what `room()` allows
// and, finding the ring full, asks to be told (`notify_room`) once reads have freed a good part of
// it. The ring's memory is taken at the first write, so a pipe that never carries a byte costs
// none.
class PipeIO final : public Reader, public Writer {
 public:
  static constexpr std::size_t default_capacity = 65536;

  explicit PipeIO(std::size_t capacity = default_capacity);
  PipeIO(const PipeIO&) = delete;
  PipeIO& operator=(const PipeIO&) = delete;

  // Blocks while the ring is full; returns the number of bytes stored: all of `data`, unless
  // the pipe is closed while the ring is full, which returns the shorter count stored so far.
  std::size_t write(ReadableBuffer data) override;

  // Blocks until at least one byte is buffered or the pipe is closed; returns what is buffered,
  // at most `size` bytes when `size` > 0. An empty result means the data has ended; read(0)
  // returns an empty result at once.
  Bytes read(std::ptrdiff_t size = -1) override;
  // As read(buffer.size()), stored at the front of `buffer`; returns the count.
  std::size_t readinto(WriteableBuffer buffer);
  // Bytes up to and including the next newline, the end of the data, or `size` bytes.
  Bytes readline(std::ptrdiff_t size = -1);
  // Lines up to the end of the data; with `hint` > 0, stops after the line that takes the
  // total past `hint`.
  std::vector<Bytes> readlines(std::ptrdiff_t hint = -1);

  // Bytes a write can store now without waiting.
  [[nodiscard]] std::size_t room() const noexcept { return _capacity - _available.load(); }
  // The free space a non-blocking writer is told about: a quarter of the ring, so it is woken
  // for pieces worth writing rather than for every byte read.
  [[nodiscard]] std::size_t room_step() const noexcept { return _step; }
  // The function notify_room arms; called on the reading thread (or the one that closes), so it
  // must be quick and never block. Set before the writing starts.
  void set_room_callback(std::function<void()> callback) { _room_callback = std::move(callback); }
  // Asks for one call of the room callback once room() reaches room_step() or the pipe closes.
  // Returns false, asking nothing, when either holds already: the writer goes on at once.
  bool notify_room();

  // Marks the end of the data and wakes both sides. Buffered bytes can still be read; later
  // writes still store what fits.
  void close();
  // Wakes the reader when there is something to read.
  void flush() override;

  // Bounds how long each read operation waits for data, in seconds; std::nullopt (the default)
  // waits without limit. With a silence clock, the time counts the writer's source's silence
  // (a read waits on while its source is still moving). A read that runs out of time throws
  // TimeoutError; bytes a readline had already taken are dropped with it. Set by the reading
  // side before it reads.
  void set_read_timeout(std::optional<double> seconds, SilenceClock silence = {}) {
    _read_timeout = seconds;
    _silence = std::move(silence);
  }
  // Data is on its way that cannot be read yet (a resource whose parts are still arriving): a
  // read waiting for data gets another read time-out from now rather than failing. Any thread.
  void note_progress() noexcept { _progress.fetch_add(1, std::memory_order_relaxed); }

  [[nodiscard]] std::size_t capacity() const noexcept { return _capacity; }
  // Bytes written and not yet read.
  [[nodiscard]] std::size_t available() const noexcept { return _available.load(); }
  bool at_hand() override { return _available.load() > 0 || _eof.load(); }

 private:
  template <typename Take>
  std::size_t _consume(Take take, bool return_when_drained);
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Returns whether `ready()` holds; false only when the deadline passed first.
  template <typename Ready>
  bool _wait(std::condition_variable& condition, std::atomic<bool>& waiting, Ready ready,
             Deadline deadline = std::nullopt);
  void _wake(std::condition_variable& condition, const std::atomic<bool>& waiting);
  // Reading side, after it freed room, and close: the armed room callback, once.
  void _report_room(bool closing);

  // Each side's own fields, the shared count and the rarely written ones sit on separate cache
  // lines, so one side's progress does not evict what the other side keeps reading.
  static constexpr std::size_t kCacheLine = 64;

  const std::size_t _capacity;
  // The most bytes copied before they are handed over: both sides copy at once in steps
  // rather than taking turns over the whole ring.
  const std::size_t _step;
  std::unique_ptr<std::uint8_t[]> _buffer;  // the writer's to allocate, at its first byte
  std::function<void()> _room_callback;
  std::optional<double> _read_timeout;  // the reader's
  SilenceClock _silence;                // the reader's
  alignas(kCacheLine) std::size_t _read_pos = 0;   // the reader's
  alignas(kCacheLine) std::size_t _write_pos = 0;  // the writer's
  alignas(kCacheLine) std::atomic<std::size_t> _available{0};
  alignas(kCacheLine) std::atomic<bool> _eof{false};
  std::atomic<bool> _reader_waiting{false};
  std::atomic<bool> _writer_waiting{false};
  std::atomic<bool> _room_wanted{false};
  std::atomic<std::uint64_t> _progress{0};
  // Only for blocking: the fields above are atomic or owned by one side.
  alignas(kCacheLine) std::mutex _mutex;
  std::condition_variable _data_available;
  std::condition_variable _write_ready;
};

}  // namespace meshlark
