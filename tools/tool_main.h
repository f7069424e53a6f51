#pragma once

// What the tools' mains share: their common options (stack, verbosity, port, --version), the
// configuration directory rule and running the tool's main operation on an event loop in the
// main thread.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "meshlark/log_lines.h"
#include "meshlark/reticulum/reticulum.h"
#include "meshlark/version.h"

namespace meshlark::tools {

// A config directory the user named must exist: the stack would otherwise make a new
// configuration there (a mistyped name then fails much later, with no word of the directory).
inline void require_existing_directory(const std::string& directory, const std::string& named_by) {
  std::error_code unknown;
  if (std::filesystem::exists(directory, unknown)) return;  // a file in the way: the stack says so
  throw std::invalid_argument(named_by + " names the config directory " + directory +
                              ", which does not exist: correct the name, or create the directory to keep a new "
                              "configuration there");
}

// --config when given, else RNS_CONFIG_PATH, else none (the stack's search order, which makes
// the default configuration on a first run). A directory named either way must exist. An empty
// RNS_CONFIG_PATH names no directory: an error saying so, rather than the stack's own.
inline std::optional<std::string> config_directory(const std::optional<std::string>& option) {
  if (option) {
    require_existing_directory(*option, "--config");
    return option;
  }
  if (const char* from_environment = std::getenv("RNS_CONFIG_PATH")) {
    if (*from_environment == '\0') {
      throw std::invalid_argument("RNS_CONFIG_PATH is set but empty; unset it or name a config directory");
    }
    require_existing_directory(from_environment, "RNS_CONFIG_PATH");
    return from_environment;
  }
  return std::nullopt;
}

// --config DIR: an empty DIR is a usage error naming the option.
inline void add_config_option(CLI::App& app, std::optional<std::string>& config) {
  app.add_option_function<std::string>(
         "--config", [&config](const std::string& value) { config = value; }, "RNS config directory")
      ->type_name("DIR")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return value.empty() ? "the config directory path is empty" : std::string();
          },
          ""));
}

// The stack's log level for a number of -v: warnings only without one, verbose with one, and
// each further -v one step more detail, up to the most detailed level.
inline int log_level(int verbosity) {
  if (verbosity <= 0) return RNS::LOG_WARNING;
  return std::min(RNS::LOG_VERBOSE + verbosity - 1, RNS::LOG_EXTREME);
}

// The options every tool that runs a stack takes.
struct StackOptions {
  std::optional<std::string> config;
  std::optional<std::string> identity;
  int verbose = 0;  // how many times -v was given

  void add_to(CLI::App& app) {
    add_config_option(app, config);
    app.add_option_function<std::string>(
        "--identity", [this](const std::string& value) { identity = value; }, "Identity file path");
    app.add_flag("-v,--verbose", verbose, "Enable verbose logging; repeat for more detail (-vv)");
  }

  // Starts the stack as these options say; it is the process's default instance.
  [[nodiscard]] std::unique_ptr<reticulum::Stack> start_stack() const {
    return reticulum::start_stack(config_directory(config), log_level(verbose));
  }
};

// --version: prints the tool's name and the meshlark version to standard output, status 0.
inline void add_version_flag(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + meshlark::version,
                       "Print the version and exit");
}

// The HTTP port positional: the "HTTP" + port destination's port, 0 to 65535 (a usage error
// otherwise).
inline CLI::Option* add_port_option(CLI::App& app, int& port, const std::string& description) {
  return app.add_option("port", port, description)->required()->check(CLI::Range(0, 65535));
}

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
