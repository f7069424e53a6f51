#include "meshlark/io/pipe_io.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "meshlark/errors.h"
#include "spin.h"

namespace meshlark {

namespace {
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::uint8_t kNewline = '\n';
constexpr std::size_t kStepsPerRing = 4;
// Longer time-outs than this (about 31 years) are waits without limit, as for Event.
constexpr double kLongestTimeout = 1e9;

std::size_t limit_of(std::ptrdiff_t size) {
  return size < 0 ? kNoLimit : static_cast<std::size_t>(size);
}
}  // namespace

PipeIO::PipeIO(std::size_t capacity)
    : _capacity(capacity),
      _step(std::max<std::size_t>(capacity / kStepsPerRing, 1)) {
  if (capacity == 0) throw InvalidValueError("PipeIO capacity must be at least one byte");
}

// Blocks until `ready()` holds. The waiting flag is raised before `ready` is tested under the
// lock, and the other side lowers the count before it tests the flag, both sequentially
// consistent: either this side sees the change or the other side sees the flag and notifies.
template <typename Ready>
bool PipeIO::_wait(std::condition_variable& condition, std::atomic<bool>& waiting, Ready ready,
                   Deadline deadline) {
  if (spin_until(ready)) return true;
  std::unique_lock lock(_mutex);
  waiting.store(true);
  bool result = true;
  if (deadline) {
    result = condition.wait_until(lock, *deadline, ready);
  } else {
    condition.wait(lock, ready);
  }
  waiting.store(false);
  return result;
}

void PipeIO::_wake(std::condition_variable& condition, const std::atomic<bool>& waiting) {
  if (!waiting.load()) return;
  std::lock_guard lock(_mutex);
  condition.notify_all();
}

std::size_t PipeIO::write(ReadableBuffer data) {
  if (!_buffer && !data.empty()) _buffer = std::make_unique_for_overwrite<std::uint8_t[]>(_capacity);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t space = _capacity - _available.load();
    if (space == 0) {
      // Closed with the ring still full: nobody is going to read any more, so waiting would
      // block forever. Report the bytes stored so far (a short count) rather than pretending
      // the rest went in.
      if (_eof.load()) return offset;
      _wait(_write_ready, _writer_waiting,
            [this] { return _available.load() < _capacity || _eof.load(); });
      continue;
    }
    const std::size_t chunk = std::min({space, data.size() - offset, _step});
    const std::size_t to_end = std::min(chunk, _capacity - _write_pos);
    std::memcpy(_buffer.get() + _write_pos, data.data() + offset, to_end);
    std::memcpy(_buffer.get(), data.data() + offset + to_end, chunk - to_end);
    _write_pos = (_write_pos + chunk) % _capacity;
    offset += chunk;
    _available.fetch_add(chunk);
    _wake(_data_available, _reader_waiting);
  }
  return offset;
}

// Hands buffered bytes to `take` as up to two pieces (the ring may wrap); `take` returns how
// many it consumed and whether it is done. Waits while the ring is empty and open; once
// something was consumed and the ring runs empty, returns at once if `return_when_drained`,
// else waits for more. Returns the total consumed.
template <typename Take>
std::size_t PipeIO::_consume(Take take, bool return_when_drained) {
  Deadline deadline;
  std::uint64_t progress_seen = _progress.load(std::memory_order_relaxed);
  const auto arm = [&] {
    if (_read_timeout && *_read_timeout < kLongestTimeout) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(*_read_timeout));
    }
  };
  arm();
  std::size_t total = 0;
  for (;;) {
    const std::size_t buffered = std::min(_available.load(), _step);
    if (buffered == 0) {
      if (return_when_drained && total > 0) break;
      // Bytes written just before close may land between the two loads: look again.
      if (_eof.load()) {
        if (_available.load() == 0) break;
        continue;
      }
      if (!_wait(
              _data_available, _reader_waiting,
              [this] { return _available.load() > 0 || _eof.load(); }, deadline)) {
        // Data on its way (a resource's parts) gives another time-out; a source still moving, or
        // silent for less than the time-out, is given the rest of it.
        const std::uint64_t progress = _progress.load(std::memory_order_relaxed);
        if (progress != progress_seen) {
          progress_seen = progress;
          arm();
          continue;
        }
        const double silent = _silence ? _silence() : *_read_timeout;
        if (silent >= *_read_timeout) throw TimeoutError("No data arrived within the read time-out");
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(*_read_timeout - silent));
      }
      continue;
    }
    const std::size_t to_end = std::min(buffered, _capacity - _read_pos);
    const auto [taken, done] = take(ReadableBuffer(_buffer.get() + _read_pos, to_end),
                                    ReadableBuffer(_buffer.get(), buffered - to_end));
    _read_pos = (_read_pos + taken) % _capacity;
    total += taken;
    _available.fetch_sub(taken);
    _wake(_write_ready, _writer_waiting);
    _report_room(false);
    if (done) break;
  }
  return total;
}

namespace {
// Copies up to `limit` bytes from the two pieces to `out`; returns the count.
std::size_t copy_pieces(ReadableBuffer first, ReadableBuffer second, std::uint8_t* out,
                        std::size_t limit) {
  const std::size_t from_first = std::min(limit, first.size());
  const std::size_t from_second = std::min(limit - from_first, second.size());
  std::memcpy(out, first.data(), from_first);
  std::memcpy(out + from_first, second.data(), from_second);
  return from_first + from_second;
}

struct Taken {
  std::size_t count;
  bool done;
};
}  // namespace

Bytes PipeIO::read(std::ptrdiff_t size) {
  Bytes result;
  if (size == 0) return result;
  const std::size_t limit = limit_of(size);
  _consume(
      [&](ReadableBuffer first, ReadableBuffer second) {
        const std::size_t want = std::min(limit - result.size(), first.size() + second.size());
        const std::size_t start = result.size();
        result.resize(start + want);
        copy_pieces(first, second, result.data() + start, want);
        return Taken{want, result.size() >= limit};
      },
      true);
  return result;
}

std::size_t PipeIO::readinto(WriteableBuffer buffer) {
  if (buffer.empty()) return 0;
  std::size_t filled = 0;
  _consume(
      [&](ReadableBuffer first, ReadableBuffer second) {
        const std::size_t copied =
            copy_pieces(first, second, buffer.data() + filled, buffer.size() - filled);
        filled += copied;
        return Taken{copied, filled == buffer.size()};
      },
      true);
  return filled;
}

Bytes PipeIO::readline(std::ptrdiff_t size) {
  Bytes line;
  if (size == 0) return line;
  const std::size_t limit = limit_of(size);
  // Takes bytes up to a newline, as repeated read(1) calls would, but a piece at a time.
  const auto take_line = [&](ReadableBuffer piece, std::size_t room) {
    const auto window = piece.first(std::min(room, piece.size()));
    const auto* newline =
        static_cast<const std::uint8_t*>(std::memchr(window.data(), kNewline, window.size()));
    const std::size_t count =
        newline != nullptr ? static_cast<std::size_t>(newline - window.data()) + 1 : window.size();
    line.insert(line.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(count));
    return Taken{count, newline != nullptr || line.size() >= limit};
  };
  _consume(
      [&](ReadableBuffer first, ReadableBuffer second) {
        const Taken head = take_line(first, limit - line.size());
        if (head.done) return head;
        const Taken tail = take_line(second, limit - line.size());
        return Taken{head.count + tail.count, tail.done};
      },
      false);
  return line;
}

std::vector<Bytes> PipeIO::readlines(std::ptrdiff_t hint) {
  std::vector<Bytes> lines;
  std::size_t total = 0;
  for (Bytes line = readline(); !line.empty(); line = readline()) {
    total += line.size();
    lines.push_back(std::move(line));
    if (hint > 0 && total > static_cast<std::size_t>(hint)) break;
  }
  return lines;
}

void PipeIO::close() {
  _eof.store(true);
  {
    std::lock_guard lock(_mutex);
    _data_available.notify_all();
    _write_ready.notify_all();
  }
  _report_room(true);
}

// The writer raises the flag before it looks at the room, the reader frees room before it looks
// at the flag (both sequentially consistent): either the writer sees the room and goes on, or
// the reader sees the flag and calls. Whoever lowers the flag owns the call.
bool PipeIO::notify_room() {
  _room_wanted.store(true);
  if (room() < _step && !_eof.load()) return true;
  // Room (or the end) came meanwhile: withdraw, unless the reader took the request already.
  return !_room_wanted.exchange(false);
}

void PipeIO::_report_room(bool closing) {
  if (!_room_wanted.load()) return;
  if (!closing && room() < _step) return;
  if (_room_wanted.exchange(false) && _room_callback) _room_callback();
}

void PipeIO::flush() {
  if (_available.load() > 0 || _eof.load()) _wake(_data_available, _reader_waiting);
}

}  // namespace meshlark
