#pragma once

// A progress meter for long transfers on standard error: bytes so far, rate and time left,
// redrawn in place. It draws only on a terminal, so redirected output never carries it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "meshlark/io/reader_writer.h"

namespace meshlark::tools {

// "812 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
inline std::string byte_size_text(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// "0:07", "12:34", "2:03:07".
inline std::string duration_text(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// One meter line: "1.5 MiB of 4.0 MiB (37%), 812.3 KiB/s, 0:03 left". Without a total there is
// no share and no time left; before any time has passed there is no rate either.
inline std::string progress_line(std::size_t done, std::optional<std::size_t> total,
                                 double elapsed_seconds) {
  std::string line = byte_size_text(static_cast<double>(done));
  if (total && *total > 0) {
    line += " of " + byte_size_text(static_cast<double>(*total)) + " (" +
            std::to_string(done * 100 / *total) + "%)";
  }
  if (elapsed_seconds <= 0) return line;
  const double rate = static_cast<double>(done) / elapsed_seconds;
  line += ", " + byte_size_text(rate) + "/s";
  if (total && *total >= done && rate > 0) {
    line += ", " + duration_text(static_cast<double>(*total - done) / rate) + " left";
  }
  return line;
}

// Counts the bytes of one body as they pass and, for a body over 1 MiB, shows the figures on
// standard error at most four times a second and once more at the end.
class ProgressMeter {
 public:
  static constexpr std::size_t threshold = std::size_t{1} << 20;
  static constexpr std::chrono::milliseconds redraw_interval{250};

  // `total`: the body's size when it is known. Draws nothing unless `to_terminal`.
  ProgressMeter(std::optional<std::size_t> total, bool to_terminal)
      : _total(total), _to_terminal(to_terminal) {}
  ~ProgressMeter() { finish(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  static bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

  void advance(std::size_t bytes) {
    const auto now = Clock::now();
    if (!_started) _started = now;
    _done += bytes;
    if (!shown() || now - _last_drawn < redraw_interval) return;
    draw(now);
  }

  // Draws the final figures and ends the line, when the meter was shown at all.
  void finish() {
    if (_finished || !_started || !shown()) return;
    _finished = true;
    draw(Clock::now());
    std::fputs("\n", stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] bool shown() const {
    return _to_terminal && (_done > threshold || (_total && *_total > threshold));
  }
  void draw(Clock::time_point now) {
    _last_drawn = now;
    const std::chrono::duration<double> elapsed = now - *_started;
    // Carriage return, the figures, then erase what a longer earlier line left behind.
    const std::string line = "\r" + progress_line(_done, _total, elapsed.count()) + "\033[K";
    std::fputs(line.c_str(), stderr);
  }

  std::optional<std::size_t> _total;
  bool _to_terminal;
  std::size_t _done = 0;
  std::optional<Clock::time_point> _started;  // at the first bytes, so waits before them don't count
  Clock::time_point _last_drawn;
  bool _finished = false;
};

// A request body read through a progress meter.
class MeteredReader final : public Reader {
 public:
  MeteredReader(std::shared_ptr<Reader> source, bool to_terminal)
      : _source(std::move(source)), _meter(_source->length(), to_terminal) {}

  Bytes read(std::ptrdiff_t size = -1) override {
    Bytes piece = _source->read(size);
    if (piece.empty()) {
      _meter.finish();
    } else {
      _meter.advance(piece.size());
    }
    return piece;
  }
  std::optional<std::size_t> length() override { return _source->length(); }

 private:
  std::shared_ptr<Reader> _source;
  ProgressMeter _meter;
};

}  // namespace meshlark::tools
