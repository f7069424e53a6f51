#pragma once

// What the two tools' mains share: their common options, the configuration directory rule and
// running the tool's main operation on an event loop in the main thread.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "meshlark/compat/lines.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark::tools {

// --config when given (also when empty), else RNS_CONFIG_PATH, else none (the stack's search
// order).
inline std::optional<std::string> config_directory(const std::optional<std::string>& option) {
  if (option) return option;
  if (const char* from_environment = std::getenv("RNS_CONFIG_PATH")) return from_environment;
  return std::nullopt;
}

// The options both tools take. Absent and empty differ: an empty --config is passed on as it is.
struct StackOptions {
  std::optional<std::string> config;
  std::optional<std::string> identity;
  bool verbose = false;

  void add_to(CLI::App& app) {
    app.add_option_function<std::string>(
        "--config", [this](const std::string& value) { config = value; }, "RNS config directory");
    app.add_option_function<std::string>(
        "--identity", [this](const std::string& value) { identity = value; }, "Identity file path");
    app.add_flag("-v,--verbose", verbose, "Enable verbose logging");
  }

  // Starts the stack as these options say; it is the process's default instance.
  [[nodiscard]] std::unique_ptr<reticulum::Stack> start_stack() const {
    return reticulum::start_stack(config_directory(config),
                                  verbose ? reticulum::LOG_VERBOSE : reticulum::LOG_WARNING);
  }
};

// Parses the command line. On a usage error (status 2, as other command-line tools) or a help
// request (status 0) it has printed what to and returns the exit status; else nothing.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  app.failure_message(CLI::FailureMessage::help);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

// Runs the main operation to completion on an event loop in this thread and returns its exit
// status; a failure it lets out is reported on standard error and gives status 1.
inline int run_main(const std::string& program, asio::awaitable<int> operation) {
  asio::io_context loop;
  std::exception_ptr failure;
  int status = 1;
  asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, int result) {
    failure = error;
    status = result;
  });
  loop.run();
  if (!failure) return status;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    write_line(LineStream::err, program + ": " + error.what());
  }
  return 1;
}

}  // namespace meshlark::tools
