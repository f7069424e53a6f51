/*
 * A process-wide logger with one lazily created shared state. Messages above the current level are
 * dropped; the rest get an optional local-time stamp and a fixed-width level label. Each message
 * then goes to exactly one sink, chosen by the most recent log_to_* call: a callback, an appended
 * file, or stderr. The level and timestamp switches are atomics read without locking, while the
 * sink choice and each write happen under one mutex, so lines from different threads do not
 * interleave.
 */
#include "rns/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace RNS {

namespace {

// Rotate a log file once it passes this size, as the reference does.
constexpr long kLogFileMaxSize = 5L * 1024 * 1024;

struct LogState {
  std::mutex mutex;
  std::atomic<int> level{LOG_NOTICE};
  std::atomic<bool> timestamps{true};
  std::string file_path;
  std::function<void(const std::string&)> callback;
};

LogState& state() {
  // A function-local static is initialised once, on first use, even when several threads log first
  // at the same time.
  static LogState instance;
  return instance;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void append_to_file(const std::string& path, const std::string& line) {
  // The file is reopened for every line, so a rotated or removed file is recreated on the next
  // message; if opening fails, the line is dropped silently.
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  // The position after an append write is the file's size, which decides rotation without a
  // separate stat call.
  long size = std::ftell(file);
  std::fclose(file);
  // Rotation renames the file to path + ".1" after the line that pushed it past 5 MiB, so that
  // line ends up in the rotated file.
  if (size > kLogFileMaxSize) std::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

int loglevel() { return state().level.load(std::memory_order_relaxed); }

// Levels outside LOG_NONE to LOG_EXTREME are clamped to the nearest end.
void set_loglevel(int level) { state().level.store(std::clamp(level, LOG_NONE, LOG_EXTREME)); }

bool log_enabled(int level) { return level <= loglevel(); }

void set_log_timestamps(bool enabled) { state().timestamps.store(enabled); }

void log_to_stderr() {
  std::lock_guard lock(state().mutex);
  state().file_path.clear();
  state().callback = nullptr;
}

void log_to_file(const std::string& path) {
  std::lock_guard lock(state().mutex);
  state().file_path = path;
  state().callback = nullptr;
}

void log_to_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(state().mutex);
  state().file_path.clear();
  state().callback = std::move(callback);
}

std::string_view log_label(int level) {
  switch (level) {
    case LOG_CRITICAL: return "[Critical]";
    case LOG_ERROR: return "[Error]   ";
    case LOG_WARNING: return "[Warning] ";
    case LOG_NOTICE: return "[Notice]  ";
    case LOG_INFO: return "[Info]    ";
    case LOG_VERBOSE: return "[Verbose] ";
    case LOG_DEBUG: return "[Debug]   ";
    case LOG_PATHING: return "[Pathing] ";
    case LOG_EXTREME: return "[Extra]   ";
    default: return "[Unknown] ";
  }
}

void log(std::string_view message, int level) {
  if (!log_enabled(level)) return;
  std::string line;
  // The line is built before the mutex is taken, so formatting is done outside the lock.
  if (state().timestamps.load()) line = "[" + timestamp() + "] ";
  line.append(log_label(level)).append(" ").append(message).append("\n");

  std::lock_guard lock(state().mutex);
  if (state().callback) {
    // A callback receives the line without its trailing newline, while file and stderr output keep
    // it.
    line.pop_back();
    state().callback(line);
  } else if (!state().file_path.empty()) {
    append_to_file(state().file_path, line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace RNS
