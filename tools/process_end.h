#pragma once

// Ending the client's process from outside its main operation, which may be blocked anywhere
// (a path wait, a body read, standard input): at its --timeout, or on SIGINT or SIGTERM. What it
// holds is let go first: its links are closed, so the server is not left waiting on them, and a
// body file not yet whole is removed.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "meshlark/log_lines.h"

namespace meshlark::tools {

class ProcessEnd {
 public:
  // Registered work to do before the process ends; unregistered when this is destroyed.
  class Release {
   public:
    Release(ProcessEnd& end, std::list<std::function<void()>>::iterator entry) : _end(&end), _entry(entry) {}
    ~Release() {
      if (_end) _end->forget(_entry);
    }
    Release(Release&& other) noexcept : _end(std::exchange(other._end, nullptr)), _entry(other._entry) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    Release& operator=(Release&&) = delete;

   private:
    ProcessEnd* _end;
    std::list<std::function<void()>>::iterator _entry;
  };

  // Constructed before any other thread starts: the threads started later inherit the blocked
  // signals, so only this watcher takes them. With a `limit`, once it passes, `timeout_message()`
  // goes to standard error and the process ends with status 1; on SIGINT or SIGTERM the process
  // ends by that signal, as it would have without the watcher.
  ProcessEnd(std::optional<std::chrono::duration<double>> limit, std::function<std::string()> timeout_message)
      : _deadline(limit ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(*limit))
                        : std::nullopt),
        _timeout_message(std::move(timeout_message)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, &_previous_mask) != 0) throw std::runtime_error("Cannot block signals");
    _signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    _done_fd = ::eventfd(0, EFD_CLOEXEC);
    if (_signal_fd < 0 || _done_fd < 0) {
      close_descriptors();
      pthread_sigmask(SIG_SETMASK, &_previous_mask, nullptr);
      throw std::runtime_error("Cannot watch for signals");
    }
    _watcher = std::thread([this] { watch(); });
  }
  ~ProcessEnd() {
    const std::uint64_t one = 1;
    (void)::write(_done_fd, &one, sizeof one);
    _watcher.join();
    close_descriptors();
    // A signal that came meanwhile stays pending and ends the process now, as it would have.
    pthread_sigmask(SIG_SETMASK, &_previous_mask, nullptr);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  // A failure the ending caused (a read of a link it closed) is the ending's to report: while the
  // process is being ended, the calling thread waits here for it to end.
  void wait_if_ending() const {
    if (!_ending.load()) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // Runs `release` (once, before the end) should the process be ended while the result lives.
  // Releases run newest first.
  [[nodiscard]] Release on_end(std::function<void()> release) {
    std::lock_guard lock(_mutex);
    _releases.push_front(std::move(release));
    return Release(*this, _releases.begin());
  }

 private:
  using Clock = std::chrono::steady_clock;

  void watch() {
    pollfd watched[2] = {{_signal_fd, POLLIN, 0}, {_done_fd, POLLIN, 0}};
    for (;;) {
      int wait_ms = -1;
      if (_deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*_deadline - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
      }
      const int ready = ::poll(watched, 2, wait_ms);
      if (ready < 0) continue;  // EINTR
      if (watched[1].revents != 0) return;
      if (watched[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(_signal_fd, &info, sizeof info) == sizeof info) end_by_signal(static_cast<int>(info.ssi_signo));
        continue;
      }
      if (_deadline && Clock::now() >= *_deadline) end_by_timeout();
    }
  }

  // Holds the lock to the end: the main thread cannot unregister what is being released.
  void release_all() {
    _ending.store(true);
    _mutex.lock();
    for (auto& release : _releases) {
      try {
        release();
      } catch (...) {
        // Ending anyway: what could not be let go goes with the process.
      }
    }
  }
  [[noreturn]] void end_by_timeout() {
    release_all();
    write_line(LineStream::err, _timeout_message());
    std::_Exit(1);
  }
  [[noreturn]] void end_by_signal(int number) {
    release_all();
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(number);
    std::_Exit(128 + number);
  }
  void forget(std::list<std::function<void()>>::iterator entry) {
    std::lock_guard lock(_mutex);
    _releases.erase(entry);
  }
  void close_descriptors() noexcept {
    if (_signal_fd >= 0) ::close(_signal_fd);
    if (_done_fd >= 0) ::close(_done_fd);
  }

  const std::optional<Clock::time_point> _deadline;
  const std::function<std::string()> _timeout_message;
  sigset_t _previous_mask{};
  int _signal_fd = -1;
  int _done_fd = -1;
  std::atomic<bool> _ending{false};
  std::mutex _mutex;
  std::list<std::function<void()>> _releases;
  std::thread _watcher;  // last: starts once the members it uses exist
};

}  // namespace meshlark::tools
