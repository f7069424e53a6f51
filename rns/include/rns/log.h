#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace RNS {

// Log levels with the reference stack's values; a message is written when the configured
// level is at least the message's level.
inline constexpr int LOG_NONE = -1;
inline constexpr int LOG_CRITICAL = 0;
inline constexpr int LOG_ERROR = 1;
inline constexpr int LOG_WARNING = 2;
inline constexpr int LOG_NOTICE = 3;
inline constexpr int LOG_INFO = 4;
inline constexpr int LOG_VERBOSE = 5;
inline constexpr int LOG_DEBUG = 6;
inline constexpr int LOG_PATHING = 7;
inline constexpr int LOG_EXTREME = 8;

// The log is process-wide, like the reference's: all stacks in a process share one level and
// one destination. Lines are written whole, one write per line, safe across threads.
int loglevel();
void set_loglevel(int level);
bool log_enabled(int level);
void set_log_timestamps(bool enabled);

// Where lines go: standard error by default (standard output belongs to the programs that
// embed the stack), a file, or a callback that receives each finished line.
void log_to_stderr();
void log_to_file(const std::string& path);
void log_to_callback(std::function<void(const std::string& line)> callback);

// "[Debug]   " and friends, padded to ten characters.
std::string_view log_label(int level);

void log(std::string_view message, int level = LOG_NOTICE);

// Formats the message only when the level is enabled.
template <typename MakeMessage>
void log_lazy(int level, MakeMessage&& make_message) {
  if (log_enabled(level)) log(make_message(), level);
}

}  // namespace RNS
