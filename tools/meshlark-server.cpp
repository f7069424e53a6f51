// meshlark-server: publishes an HttpServer on a port and, until it is interrupted, answers every
// request with a small fixed page, or with the files under --root.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "meshlark/meshlark.h"
#include "meshlark/server/static_files.h"
#include "tool_main.h"

namespace {

using namespace std::chrono_literals;

struct Arguments {
  int port = 0;
  std::optional<std::string> root;
  bool list_directories = false;
  meshlark::tools::StackOptions stack;
};

void default_handler(meshlark::RequestIO&, meshlark::Response& response,
                     const meshlark::PathParams&) {
  response.status = 200;
  response.body(meshlark::to_bytes("Hello world!"));
}

asio::awaitable<int> serve(Arguments arguments) {
  // Checked before the stack starts, so a wrong directory fails at once.
  const meshlark::HandlerType handler =
      arguments.root ? meshlark::static_files(*arguments.root, {.list_directories = arguments.list_directories})
                     : meshlark::HandlerType(default_handler);
  // Interrupts are caught from the start: one sent as soon as the lines below appear stops the
  // server cleanly rather than killing it.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  asio::signal_set interrupts(executor, SIGINT, SIGTERM);
  bool interrupted = false;
  interrupts.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    interrupted = true;
    idle.cancel();
  });
  const auto stack = arguments.stack.start_stack();
  meshlark::HttpServer server(arguments.port, arguments.stack.identity);
  server.set_default_handler(handler);
  server.start();
  meshlark::write_line(meshlark::LineStream::err,
                       "Server listening on HTTP." + std::to_string(server.port()));
  meshlark::write_line(meshlark::LineStream::err,
                       "Destination hash: " + server.destination_hash().value_or(""));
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
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP/1.1 server over Reticulum", "meshlark-server"};
  Arguments arguments;
  meshlark::tools::add_port_option(app, arguments.port, "Port number");
  app.add_option_function<std::string>(
      "--root", [&arguments](const std::string& value) { arguments.root = value; },
      "Serve the files under this directory");
  app.add_flag("--list-directories", arguments.list_directories,
               "With --root: answer a directory without index.html with a list of its entries")
      ->needs("--root");
  arguments.stack.add_to(app);
  meshlark::tools::add_version_flag(app);
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  return meshlark::tools::run_main("meshlark-server", serve(std::move(arguments)));
}
