#pragma once

#include <functional>
#include <string_view>

namespace meshlark {

// What a server's log line is about.
enum class ServerLogKind {
  // The access log: "Connected: <link>", each request as it arrives ("<link> GET /path?query"),
  // the same line once it is answered with the status, the bytes of the answer and the seconds it
  // took ("<link> GET /path?query 200 5120 B 0.734 s"), and "Closed: <link>".
  access,
  // A request that failed beyond its answer, and why ("Request on <link> failed: ...").
  failure,
};

// Receives each log line of a server, whole and without a line end. Called from the server's
// threads, several at once; the lines of one link come in order. A function that does nothing
// silences the server.
using ServerLog = std::function<void(ServerLogKind kind, std::string_view line)>;

// Where a server's lines go unless its options name a log: access lines to standard output, each
// after the local time ("[2025-01-30 12:00:01] "), failures to standard error, one write per
// line.
void standard_server_log(ServerLogKind kind, std::string_view line);

}  // namespace meshlark
