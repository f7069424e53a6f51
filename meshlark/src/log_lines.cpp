/*
 * Writes each line whole to stdout or stderr, or passes it to a sink set by redirect_lines. One
 * function-local mutex orders both the writes and the sink swap, so lines from concurrent threads
 * never interleave.
 */
#include "meshlark/log_lines.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace meshlark {

namespace {
std::mutex& lines_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(LineStream, std::string_view)>& line_sink() {
  static std::function<void(LineStream, std::string_view)> sink;
  return sink;
}
}  // namespace

void write_line(LineStream stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard lock(lines_mutex());
  if (const auto& sink = line_sink()) {
    // The sink gets the line without its newline, and it runs while the lock is held.
    sink(stream, line);
    return;
  }
  std::FILE* const file = stream == LineStream::out ? stdout : stderr;
  std::fwrite(whole.data(), 1, whole.size(), file);
  std::fflush(file);
}

void redirect_lines(std::function<void(LineStream, std::string_view)> sink) {
  std::lock_guard lock(lines_mutex());
  line_sink() = std::move(sink);
}

}  // namespace meshlark
