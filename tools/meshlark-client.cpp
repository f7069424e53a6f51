// meshlark-client: sends one HTTP/1.1 request over Reticulum and writes the response, or only
// its status code, to standard output.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "meshlark/compat/lines.h"
#include "meshlark/compat/text.h"
#include "meshlark/meshlark.h"

namespace {

constexpr std::ptrdiff_t kChunkSize = 4096;
constexpr int kFirstFailingStatus = 400;

struct Arguments {
  std::string destination;
  int port = 0;
  std::string method = "GET";
  std::string path = "/";
  std::optional<std::string> config;
  std::optional<std::string> identity;
  bool verbose = false;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool response_code = false;
};

std::optional<std::string> config_directory(const std::optional<std::string>& option) {
  if (option) return option;
  if (const char* from_environment = std::getenv("RNS_CONFIG_PATH")) return from_environment;
  return std::nullopt;
}

// name=value, split at the first "="; a later value for a name replaces the earlier one, and
// values without "=" are skipped.
meshlark::HeaderPairs header_mapping(const std::vector<std::string>& options) {
  meshlark::HeaderPairs headers;
  for (const auto& option : options) {
    const auto equals = option.find('=');
    if (equals == std::string::npos) continue;
    std::string name = option.substr(0, equals);
    std::string value = option.substr(equals + 1);
    auto existing = std::find_if(headers.begin(), headers.end(),
                                 [&](const auto& header) { return header.first == name; });
    if (existing != headers.end()) {
      existing->second = std::move(value);
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return headers;
}

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_response(meshlark::ResponseIO& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status()) + " " + response.reason() + "\n";
  for (const auto& [name, values] : response.headers()) {
    for (const auto& value : values) head += name + ": " + value + "\n";
  }
  head += "\n";
  write_out(head);
  std::fflush(stdout);
  for (auto chunk = response.read(kChunkSize); !chunk.empty(); chunk = response.read(kChunkSize)) {
    write_out(meshlark::as_text(chunk));
    std::fflush(stdout);
  }
}

asio::awaitable<int> run(Arguments arguments) {
  const auto stack = meshlark::reticulum::start_stack(
      config_directory(arguments.config),
      arguments.verbose ? meshlark::reticulum::LOG_VERBOSE : meshlark::reticulum::LOG_WARNING);
  const meshlark::HeaderPairs headers = header_mapping(arguments.headers);
  meshlark::Body body;
  if (arguments.body && !arguments.body->empty()) body = meshlark::to_bytes(*arguments.body);

  meshlark::HttpClient client(std::string_view(arguments.destination), arguments.port,
                              arguments.identity);
  try {
    client.connect();
    auto response = client.request(arguments.path, meshlark::to_upper_ascii(arguments.method),
                                   headers, std::move(body));
    const int status = response->status();
    if (arguments.response_code) {
      write_out(std::to_string(status));
      std::fflush(stdout);
    } else {
      print_response(*response);
    }
    co_return status < kFirstFailingStatus ? 0 : 1;
  } catch (const meshlark::TransportError& error) {
    meshlark::write_line(meshlark::LineStream::err, std::string("Error: ") + error.what());
    co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP/1.1 client over Reticulum", "meshlark-client"};
  app.failure_message(CLI::FailureMessage::help);
  Arguments arguments;
  app.add_option("destination", arguments.destination, "Server destination hash")->required();
  app.add_option("port", arguments.port, "Server port")->required();
  app.add_option("method", arguments.method, "HTTP method")->capture_default_str();
  app.add_option("path", arguments.path, "Request path")->capture_default_str();
  std::string config_text;
  std::string identity_text;
  auto* config = app.add_option("--config", config_text, "RNS config directory");
  auto* identity = app.add_option("--identity", identity_text, "Identity file path");
  app.add_flag("-v,--verbose", arguments.verbose, "Enable verbose logging");
  app.add_option("-H,--header", arguments.headers, "Add header (Format: <name>=<value>)");
  std::string body_text;
  auto* body = app.add_option("--body", body_text, "Request body");
  app.add_flag("-r,--response-code", arguments.response_code, "Print the response code and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  // Absent and empty differ: an empty --config is passed on as it is.
  if (config->count() > 0) arguments.config = config_text;
  if (identity->count() > 0) arguments.identity = identity_text;
  if (body->count() > 0) arguments.body = body_text;

  asio::io_context loop;
  std::exception_ptr failure;
  int status = 1;
  asio::co_spawn(loop, run(std::move(arguments)), [&](std::exception_ptr error, int result) {
    failure = error;
    status = result;
  });
  loop.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "meshlark-client: %s\n", error.what());
    }
    return 1;
  }
  return status;
}
