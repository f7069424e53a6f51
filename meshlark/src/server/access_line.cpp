/*
 * Builds a request's access line from its link text, method, and path with query, then appends the
 * status, the bytes written for the answer and the seconds elapsed. standard_server_log writes
 * failure lines to stderr as given, and other lines to stdout behind a local-time stamp.
 */
#include "server/access_line.h"

#include <cstdio>
#include <ctime>

#include "meshlark/log_lines.h"
#include "meshlark/server/server_log.h"

namespace meshlark {

namespace {

// What an absent method or path reads as.
constexpr std::string_view kNone = "None";

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // The stamp carries its own trailing space, so the line follows it directly.
  std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
  return text;
}

}  // namespace

AccessLine::AccessLine(std::string_view link_text, std::string_view method, const std::optional<URL>& url,
                       std::size_t bytes_before)
    : _bytes_before(bytes_before) {
  _arrived.append(link_text).append(" ").append(method.empty() ? kNone : method).append(" ");
  if (url && url->path) {
    _arrived.append(*url->path);
    if (url->query) _arrived.append("?").append(*url->query);
  } else {
    _arrived.append(kNone);
  }
}

std::string AccessLine::answered(int status, std::size_t bytes_after) const {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - _start;
  char figures[64];
  std::snprintf(figures, sizeof figures, " %d %zu B %.3f s", status,
                bytes_after >= _bytes_before ? bytes_after - _bytes_before : 0, took.count());
  return _arrived + figures;
}

void standard_server_log(ServerLogKind kind, std::string_view line) {
  if (kind == ServerLogKind::failure) {
    write_line(LineStream::err, line);
    return;
  }
  std::string stamped = local_time_stamp();
  stamped.append(line);
  write_line(LineStream::out, stamped);
}

}  // namespace meshlark
