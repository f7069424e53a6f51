#pragma once

#include <functional>
#include <string_view>

namespace meshlark {

// Where a line of the library's own output goes: the server's log lines go to standard output,
// the tools' start-up lines and error reports to standard error.
enum class LineStream { out, err };

// Writes the line and a line end with one write under a process-wide lock, then flushes, so
// lines from different threads never interleave.
void write_line(LineStream stream, std::string_view line);

// Sends every later line to `sink` instead of the process's streams (tests capture the server's
// log this way); an empty function restores the streams.
void redirect_lines(std::function<void(LineStream, std::string_view)> sink);

}  // namespace meshlark
