/*
 * Starts a program with fork and execve, with its standard streams set up as ChildStreams asks:
 * pipes, files or a pseudo-terminal. pump is the only method that reads. It polls both capture
 * descriptors, appends what arrives to out_ or err_, and closes a descriptor at its end, marking
 * it -1. read_line, the wait_for methods, wait, output and errors all make progress by calling it.
 * wait reaps the child with waitpid and caches the decoded status in status_; once that is set,
 * signal and terminate do nothing. The destructor terminates the child before closing the
 * descriptors.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives its exit code and a signal gives 128 plus its number, e.g. SIGKILL (9) gives
// 137; any other status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A pseudo-terminal: {the side the test reads, the side the child writes}.
std::pair<int, int> open_terminal() {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0 ||
      ptsname_r(controller, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  return {controller, terminal};
}

// The child's end of a redirection: a file opened as `flags`, or -1 when none is asked for.
int open_for_child(const std::optional<std::string>& path, int flags) {
  // The 0600 mode matters only when O_CREAT creates the file.
  if (!path) return -1;
  const int fd = open(path->c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + *path);
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const ChildStreams& streams) {
  // When output_file is set, pipe2 is skipped and out_pipe[0] stays -1, so out_fd_ is -1 and
  // nothing on standard output is captured.
  int out_pipe[2] = {-1, open_for_child(streams.output_file, O_WRONLY | O_CREAT | O_TRUNC)};
  int err_pipe[2];
  // in_pipe[0] stays -1 unless a file or text is given; the child then inherits standard input.
  int in_pipe[2] = {open_for_child(streams.input_file, O_RDONLY), -1};
  if (!streams.output_file && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (streams.error_on_terminal) {
    std::tie(err_pipe[0], err_pipe[1]) = open_terminal();
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (streams.input_text) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The whole text is written before the child exists, so it must fit the pipe's buffer, hence
    // the header's 64 KiB limit.
    const auto written = ::write(in_pipe[1], streams.input_text->data(), streams.input_text->size());
    if (written != static_cast<ssize_t>(streams.input_text->size())) throw std::runtime_error("input too long");
    // Closing the write end now makes the child read EOF right after the text.
    close(std::exchange(in_pipe[1], -1));
  }
  // Everything the child needs is built before the fork: between fork and exec the child may
  // only make async-signal-safe calls, since another thread of this process may have held the
  // allocator's lock at the fork (the child then hung before it ever ran the program).
  std::vector<std::string> variables;
  // Inherited variables whose names are overridden are skipped, then the overrides are appended,
  // so an override replaces the inherited value.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto name = variable.substr(0, variable.find('='));
    if (!environment.contains(std::string(name))) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into strings that stay alive in this frame until execve.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Descriptors made by dup2 lack O_CLOEXEC, so only the three standard streams survive execve;
    // every original was opened close-on-exec.
    if (in_pipe[0] >= 0) dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips atexit handlers and stdio flushing copied from the parent; 127 marks a failed
    // execve.
    _exit(127);
  }
  // The parent closes the child's ends so that reads reach EOF once the child closes its copies.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  terminate();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout or an error both give count <= 0, and the call returns with nothing read.
  int count = ::poll(fds, 2, static_cast<int>(limit.count()));
  if (count <= 0) return;
  char buffer[65536];
  for (auto& fd : fds) {
    // POLLHUP is included so that the closing read runs; poll ignores entries at -1, and they are
    // skipped here too.
    if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got > 0) {
      (fd.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // The end: EOF on a pipe, EIO on a terminal once the child's side is closed.
      close(fd.fd);
      (fd.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
    }
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // out_read_ marks how much of out_ has been consumed; out_ is never trimmed, so output() still
    // returns everything.
    auto newline = out_.find('\n', out_read_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(out_read_, newline - out_read_);
      out_read_ = newline + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return std::nullopt;
    if (out_fd_ < 0) return std::nullopt;
    // Pumping in slices of at most 100 ms rechecks the newline and the deadline between reads.
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    // rfind at position 0 is a prefix test; lines that do not match are consumed, so later
    // read_line calls never see them.
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

std::optional<std::string> ChildProcess::wait_for_error_line(const std::string& prefix,
                                                             std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Each pass scans err_ from the start without consuming lines, so a repeated call can return
    // the same line; only newline-terminated lines count.
    for (std::size_t start = 0, end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (err_.compare(start, prefix.size(), prefix) == 0) {
        return err_.substr(start + prefix.size(), end - start - prefix.size());
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || err_fd_ < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !status_) kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG interleaves reaping with pumping, which keeps the pipes drained so a child blocked
    // on a full pipe can still exit.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      while (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(50));
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  // SIGTERM first with the grace period, then SIGKILL, which cannot be caught, with up to 5 s to
  // reap.
  kill(pid_, SIGTERM);
  if (!wait(grace)) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::string ChildProcess::output() {
  // A zero-timeout pump picks up at most one chunk per descriptor that is already there.
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::string ChildProcess::errors() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

Finished run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment, std::chrono::milliseconds limit) {
  // If the limit passes, wait returns empty and the destructor stops the process.
  ChildProcess process(program, arguments, environment);
  Finished finished;
  finished.status = process.wait(limit);
  finished.out = process.output();
  finished.err = process.errors();
  return finished;
}

int free_tcp_port() {
  // Binding to port 0 makes the kernel pick a port, and getsockname reads it back; the socket
  // closes, so the port is free but not reserved.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace testing_support
