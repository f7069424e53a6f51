/*
 * Runs a program as a child process with fork and execvp, with its stdout and stderr sent to
 * /dev/null. It then polls waitpid every 5 ms until the child exits or the limit passes, and kills
 * and reaps it in the second case. Exit code 127 marks a failed exec, so a program that itself
 * exits with 127 also yields nothing.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace testing_support {

std::optional<int> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  // execvp takes non-const char pointers. These point into argv's strings, which outlive the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // execvp needs a null pointer to end the argument array.
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(args[0], args.data());
    // Reached only when exec failed. _exit leaves the parent's copied stdio buffers and atexit
    // handlers alone.
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaping after the kill keeps the child from staying a zombie.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  const int code = WEXITSTATUS(status);
  return code == 127 ? std::nullopt : std::optional<int>(code);
}

}  // namespace testing_support
