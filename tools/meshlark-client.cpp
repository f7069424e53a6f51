// meshlark-client: sends one HTTP/1.1 request over Reticulum and writes the response, or only
// its status code, to standard output.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "meshlark/compat/text.h"
#include "meshlark/meshlark.h"
#include "tool_main.h"

namespace {

constexpr std::ptrdiff_t kChunkSize = 4096;
constexpr int kFirstFailingStatus = 400;

struct Arguments {
  std::string destination;
  int port = 0;
  std::string method = "GET";
  std::string path = "/";
  meshlark::tools::StackOptions stack;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool response_code = false;
};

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

// A request that failed on the way: reported on standard error, exit status 1.
int report_failure(const std::exception& error) {
  meshlark::write_line(meshlark::LineStream::err, std::string("Error: ") + error.what());
  return 1;
}

asio::awaitable<int> run(Arguments arguments) {
  const auto stack = arguments.stack.start_stack();
  const meshlark::HeaderPairs headers = header_mapping(arguments.headers);
  meshlark::Body body;
  if (arguments.body && !arguments.body->empty()) body = meshlark::to_bytes(*arguments.body);

  meshlark::HttpClient client(std::string_view(arguments.destination), arguments.port,
                              arguments.stack.identity);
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
    co_return report_failure(error);
  } catch (const meshlark::HttpParserError& error) {  // a response that is not whole
    co_return report_failure(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP/1.1 client over Reticulum", "meshlark-client"};
  Arguments arguments;
  app.add_option("destination", arguments.destination, "Server destination hash")->required();
  app.add_option("port", arguments.port, "Server port")->required();
  app.add_option("method", arguments.method, "HTTP method")->capture_default_str();
  app.add_option("path", arguments.path, "Request path")->capture_default_str();
  arguments.stack.add_to(app);
  app.add_option("-H,--header", arguments.headers, "Add header (Format: <name>=<value>)");
  app.add_option_function<std::string>(
      "--body", [&arguments](const std::string& value) { arguments.body = value; }, "Request body");
  app.add_flag("-r,--response-code", arguments.response_code, "Print the response code and exit");
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  return meshlark::tools::run_main("meshlark-client", run(std::move(arguments)));
}
