#pragma once

// What the client waits for, told on a terminal while the wait lasts: "Waiting for a path to the
// server: 4 s (gives up after 30 s)", redrawn each second on standard error and erased when the
// wait ends. Quick steps show nothing, and redirected output never carries it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "meshlark/log_lines.h"
#include "progress_meter.h"

namespace meshlark::tools {

// "Waiting for a path to the server: 4 s (gives up after 30 s)".
inline std::string wait_line(const std::string& waiting_for, double waited_seconds, std::optional<double> limit) {
  std::string line = waiting_for + ": " + duration_text(waited_seconds);
  if (limit) line += " (gives up after " + duration_text(*limit) + ")";
  return line;
}

class WaitNotice {
 public:
  // A wait shorter than this shows nothing.
  static constexpr std::chrono::seconds shown_after{1};

  explicit WaitNotice(bool to_terminal) : _to_terminal(to_terminal) {
    if (_to_terminal) _drawer = std::thread([this] { draw_while_waiting(); });
  }
  ~WaitNotice() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _changed.notify_all();
    if (_drawer.joinable()) _drawer.join();
  }
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  // A new wait begins ("Waiting for the answer"); `limit`, when it has one, in seconds.
  void begin(std::string waiting_for, std::optional<double> limit) {
    std::lock_guard lock(_mutex);
    _waiting_for = std::move(waiting_for);
    _limit = limit;
    _started = Clock::now();
    _changed.notify_all();
  }
  // The wait ended: its line is erased.
  void end() {
    std::lock_guard lock(_mutex);
    _waiting_for.reset();
    erase();
    _changed.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void draw_while_waiting() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
      if (!_waiting_for) {
        _changed.wait(lock);
        continue;
      }
      const auto waited = Clock::now() - _started;
      if (waited >= shown_after) {
        const std::string line =
            "\r" + wait_line(*_waiting_for, std::chrono::duration<double>(waited).count(), _limit) + "\033[K";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        _drawn = true;
      }
      // On the next whole second of the wait.
      const auto next = _started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(waited).count() + 1));
      _changed.wait_until(lock, next);
    }
    erase();
  }
  void erase() {
    if (!_drawn) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    _drawn = false;
  }

  const bool _to_terminal;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<std::string> _waiting_for;
  std::optional<double> _limit;
  Clock::time_point _started;
  bool _drawn = false;
  bool _stopping = false;
  std::thread _drawer;  // last: starts once the members it uses exist
};

}  // namespace meshlark::tools
