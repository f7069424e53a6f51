#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// Where a child's standard streams go instead of the defaults (standard input inherited,
// standard output and error captured through pipes).
struct ChildStreams {
  std::optional<std::string> input_file;   // standard input read from this file
  std::optional<std::string> input_text;   // standard input a pipe holding this text (< 64 KiB), then EOF
  std::optional<std::string> output_file;  // standard output written to this file, not captured
  bool error_on_terminal = false;          // standard error a pseudo-terminal, still captured
};

// A program a test starts. Its standard output and error are captured; it is stopped by pid
// (SIGTERM, then SIGKILL) when the object goes away, so no test leaves a process behind.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {},
               const ChildStreams& streams = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next whole line of standard output (without its newline), or empty at the time limit
  // or when the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits for a stdout line starting with prefix and returns the rest of it.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds limit);

  // Waits for a stderr line starting with prefix and returns the rest of it.
  std::optional<std::string> wait_for_error_line(const std::string& prefix, std::chrono::milliseconds limit);

  // Sends a signal to the process (by its pid).
  void signal(int number);

  // Exit status (or 128 + signal), or empty when it did not exit in time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Everything read so far, and all the rest once the process has exited.
  std::string output();
  std::string errors();

 private:
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t out_read_ = 0;
  std::optional<int> status_;
};

// What a program that ran to its end left: its exit status (empty when it outlived the limit and
// was stopped by its pid) and everything it wrote.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Finished run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace testing_support
