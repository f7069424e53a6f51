// meshlark-proxy: a local HTTP proxy through which browsers and curl reach Reticulum sites
// (http://<destination hash>.rns/), or, with --expose, a publisher that puts an ordinary web
// server on Reticulum. Runs until it is interrupted.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "meshlark/gateway/forward_proxy.h"
#include "meshlark/gateway/reverse_proxy.h"
#include "meshlark/meshlark.h"
#include "tool_main.h"

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8080";

struct Arguments {
  std::string listen = kDefaultListen;
  std::optional<std::string> cache_dir;
  std::uint64_t cache_size_mib = 64;
  std::optional<std::string> expose;
  int port = 80;
  meshlark::tools::StackOptions stack;
};

// "HOST:PORT", the host possibly an IPv6 literal in brackets.
meshlark::gateway::ForwardProxyOptions listen_options(const std::string& listen) {
  // The last colon splits host from port, so an IPv6 literal such as "[::1]:8080" keeps its inner
  // colons in the host; a colon at position 0 means an empty host and is rejected.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw meshlark::InvalidValueError("--listen takes HOST:PORT, not " + listen);
  }
  std::string host = listen.substr(0, colon);
  // Brackets are stripped only as a pair, so "[::1]" becomes "::1" while a lone "[" stays part of
  // the host.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int port = -1;
  try {
    std::size_t used = 0;
    port = std::stoi(listen.substr(colon + 1), &used);
    // std::stoi stops at the first non-digit, so "8080x" parses as 8080 with 4 of 5 characters
    // used; the mismatch marks it invalid, as the caught exception does for an empty or
    // non-numeric port.
    if (used != listen.size() - colon - 1) port = -1;
  } catch (const std::exception&) {
  }
  // Any port from 0 to 65535 passes, so "70000" is refused here before it is narrowed to 16 bits.
  if (port < 0 || port > 65535) throw meshlark::InvalidValueError("--listen has no valid port: " + listen);
  meshlark::gateway::ForwardProxyOptions options;
  options.listen_host = host;
  options.listen_port = static_cast<std::uint16_t>(port);
  return options;
}

// Beside the default identity: ~/.meshlark/proxy-cache.
std::optional<std::string> default_cache_directory() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives no default, leaving the cache directory empty.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home) + "/.meshlark/proxy-cache";
}

asio::awaitable<int> browse(Arguments arguments) {
  // Interrupts are caught from the start: one sent as soon as the start lines appear stops the
  // proxy cleanly rather than killing it.
  asio::signal_set interrupts(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  // A malformed --listen throws here, before the stack starts.
  meshlark::gateway::ForwardProxyOptions options = listen_options(arguments.listen);
  options.identity_path = arguments.stack.identity;
  // An explicit --cache-dir always wins over the default.
  options.cache_directory = arguments.cache_dir ? arguments.cache_dir : default_cache_directory();
  // MiB to bytes: the default 64 gives 67108864, and 0 stays 0.
  options.cache_size = arguments.cache_size_mib * 1024 * 1024;
  // The stack is declared before the proxy, so as locals are destroyed in reverse order it
  // outlives the proxy.
  const auto stack = arguments.stack.start_stack();
  meshlark::gateway::ForwardProxy proxy(options);
  proxy.start();
  meshlark::write_line(meshlark::LineStream::err, "Proxy listening on " + proxy.listen_address());
  std::error_code not_literal;
  // The error-code overload does not throw: a hostname such as "localhost" only sets not_literal,
  // so no loopback warning is given for it.
  const auto address = asio::ip::make_address(options.listen_host, not_literal);
  if (!not_literal && !address.is_loopback()) {
    meshlark::write_line(meshlark::LineStream::err,
                         "Warning: not a loopback address: anyone who can reach it can use this proxy");
  }
  meshlark::write_line(meshlark::LineStream::err, "Serving only http://<destination hash>.rns/ addresses");
  // Suspends until SIGINT or SIGTERM, then stops the proxy before the stack is released.
  co_await interrupts.async_wait(asio::use_awaitable);
  proxy.stop();
  co_return 0;
}

asio::awaitable<int> publish(Arguments arguments) {
  // Checked before the stack starts, so a wrong address fails at once.
  const meshlark::HandlerType handler = meshlark::gateway::reverse_proxy(*arguments.expose);
  asio::signal_set interrupts(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  const auto stack = arguments.stack.start_stack();
  meshlark::HttpServer server(arguments.port, arguments.stack.identity);
  server.set_default_handler(handler);
  server.start();
  meshlark::write_line(meshlark::LineStream::err, "Server listening on HTTP." + std::to_string(server.port()));
  // Prints an empty hash when the server reports none.
  meshlark::write_line(meshlark::LineStream::err, "Destination hash: " + server.destination_hash().value_or(""));
  meshlark::write_line(meshlark::LineStream::err, "Forwarding to " + *arguments.expose);
  co_await interrupts.async_wait(asio::use_awaitable);
  server.stop();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP proxy for Reticulum sites (http://<destination hash>.rns/), or with --expose a "
               "publisher of a local web server on Reticulum",
               "meshlark-proxy"};
  Arguments arguments;
  auto* listen = app.add_option("--listen", arguments.listen,
                                "Address browsers connect to (HOST:PORT)")->capture_default_str();
  // A callback sets the optional only when --expose is given, so main can later choose the mode by
  // whether it holds a value.
  auto* expose = app.add_option_function<std::string>(
      "--expose", [&arguments](const std::string& value) { arguments.expose = value; },
      "Publish the web server at this address (http://HOST:PORT) on Reticulum");
  app.add_option("--port", arguments.port, "HTTP port the published server has on Reticulum")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535))
      ->needs(expose);
  auto* cache_dir = app.add_option_function<std::string>(
      "--cache-dir", [&arguments](const std::string& value) { arguments.cache_dir = value; },
      "Directory of the answers kept for revisits (default ~/.meshlark/proxy-cache)");
  auto* cache_size = app.add_option("--cache-size", arguments.cache_size_mib,
                                    "Most MiB of answers kept for revisits; 0 keeps none")
                         ->capture_default_str();
  // The browsing options are refused together with --expose, since publish never reads them.
  listen->excludes(expose);
  cache_dir->excludes(expose);
  cache_size->excludes(expose);
  arguments.stack.add_to(app);
  meshlark::tools::add_version_flag(app);
  // When parsing yields a status, main returns it and neither mode runs.
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  // The arguments are moved into the coroutine, which holds its by-value parameter in its own
  // frame for as long as run_main drives it.
  if (arguments.expose) return meshlark::tools::run_main("meshlark-proxy", publish(std::move(arguments)));
  return meshlark::tools::run_main("meshlark-proxy", browse(std::move(arguments)));
}
