// meshlark-server: publishes an HttpServer on a port and answers every request with a small
// fixed page until it is interrupted.
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "meshlark/compat/lines.h"
#include "meshlark/meshlark.h"

namespace {

using namespace std::chrono_literals;

struct Arguments {
  int port = 0;
  std::optional<std::string> config;
  std::optional<std::string> identity;
  bool verbose = false;
};

void default_handler(meshlark::RequestIO&, meshlark::Response& response,
                     const meshlark::PathParams&) {
  response.status = 200;
  response.body(meshlark::to_bytes("Hello world!"));
}

// The configuration directory: --config when given (even empty), else RNS_CONFIG_PATH, else none.
std::optional<std::string> config_directory(const std::optional<std::string>& option) {
  if (option) return option;
  if (const char* from_environment = std::getenv("RNS_CONFIG_PATH")) return from_environment;
  return std::nullopt;
}

asio::awaitable<void> serve(Arguments arguments) {
  const auto stack = meshlark::reticulum::start_stack(
      config_directory(arguments.config),
      arguments.verbose ? meshlark::reticulum::LOG_VERBOSE : meshlark::reticulum::LOG_WARNING);
  meshlark::HttpServer server(arguments.port, arguments.identity);
  server.set_default_handler(default_handler);
  server.start();
  meshlark::write_line(meshlark::LineStream::err,
                       "Server listening on HTTP." + std::to_string(server.port()));
  meshlark::write_line(meshlark::LineStream::err,
                       "Destination hash: " + server.destination_hash().value_or(""));

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  asio::signal_set interrupts(executor, SIGINT, SIGTERM);
  bool interrupted = false;
  interrupts.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    interrupted = true;
    idle.cancel();
  });
  try {
    while (server.is_running() && !interrupted) {
      idle.expires_after(1s);
      std::error_code cancelled;
      co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
  } catch (...) {
    server.stop();
    throw;
  }
  server.stop();
  interrupts.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP/1.1 server over Reticulum", "meshlark-server"};
  app.failure_message(CLI::FailureMessage::help);
  Arguments arguments;
  app.add_option("port", arguments.port, "Port number")->required();
  std::string config_text;
  std::string identity_text;
  auto* config = app.add_option("--config", config_text, "RNS config directory");
  auto* identity = app.add_option("--identity", identity_text, "Identity file path");
  app.add_flag("-v,--verbose", arguments.verbose, "Enable verbose logging");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Usage errors end with status 2, like other command-line tools.
    return app.exit(error) == 0 ? 0 : 2;
  }
  // Absent and empty differ: an empty --config is passed on as it is.
  if (config->count() > 0) arguments.config = config_text;
  if (identity->count() > 0) arguments.identity = identity_text;

  asio::io_context loop;
  std::exception_ptr failure;
  asio::co_spawn(loop, serve(std::move(arguments)),
                 [&](std::exception_ptr error) { failure = error; });
  loop.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      meshlark::write_line(meshlark::LineStream::err, std::string("meshlark-server: ") + error.what());
    }
    return 1;
  }
  return 0;
}
