// meshlark-client: sends one HTTP/1.1 request over Reticulum and writes the response, or only
// its status code, to standard output.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_streams.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/meshlark.h"
#include "process_deadline.h"
#include "progress_meter.h"
#include "tool_main.h"

namespace {

using meshlark::tools::Output;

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
  std::optional<std::string> body_file;
  std::optional<std::string> output_file;
  std::optional<double> timeout;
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

// The --body text, or a reader of the --body-file (metered, for a long upload on a terminal).
meshlark::Body request_body(const Arguments& arguments) {
  if (arguments.body_file) {
    return std::make_shared<meshlark::tools::MeteredReader>(
        std::make_shared<meshlark::tools::FileSource>(*arguments.body_file),
        meshlark::tools::ProgressMeter::stderr_is_terminal());
  }
  if (arguments.body && !arguments.body->empty()) return meshlark::to_bytes(*arguments.body);
  return {};
}

std::string response_head(meshlark::ResponseIO& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status()) + " " + response.reason() + "\n";
  for (const auto& [name, values] : response.headers()) {
    for (const auto& value : values) head += name + ": " + value + "\n";
  }
  return head + "\n";
}

// The body's size when the response gives one content length.
std::optional<std::size_t> announced_length(meshlark::ResponseIO& response) {
  const auto headers = response.headers();
  const auto* values = headers.find("content-length");
  if (!values || values->size() != 1) return std::nullopt;
  std::size_t length = 0;
  const std::string& text = values->front();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

void copy_body(meshlark::ResponseIO& response, Output& output) {
  meshlark::tools::ProgressMeter meter(announced_length(response),
                                       meshlark::tools::ProgressMeter::stderr_is_terminal());
  for (auto chunk = response.read(kChunkSize); !chunk.empty(); chunk = response.read(kChunkSize)) {
    output.write(meshlark::as_text(chunk));
    meter.advance(chunk.size());
  }
}

// A request that failed on the way: reported on standard error, exit status 1.
int report_failure(const std::exception& error) {
  meshlark::write_line(meshlark::LineStream::err, std::string("Error: ") + error.what());
  return 1;
}

// What the exchange reached, for -v: a stack log line at the verbose level.
class Steps {
 public:
  void report(const std::string& step) const {
    const std::chrono::duration<double> elapsed = Clock::now() - _start;
    std::ostringstream line;
    line.precision(3);
    line << step << " (" << elapsed.count() << " s)";
    RNS::log(line.str(), RNS::LOG_VERBOSE);
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point _start = Clock::now();
};

// A time limit: more than 0, at most about 30 years (so the deadline stays representable).
CLI::Validator seconds_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(seconds > 0 && seconds <= 1e9)) {
          return "expected a number of seconds, more than 0 and at most 1e9: " + text;
        }
        return {};
      },
      "");
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

asio::awaitable<int> run(Arguments arguments) {
  std::optional<meshlark::tools::ProcessDeadline> deadline;
  if (arguments.timeout) {
    deadline.emplace(std::chrono::duration<double>(*arguments.timeout),
                     "Error: No complete response within " + seconds_text(*arguments.timeout) + " s");
  }
  const Steps steps;
  // Files first: a name that cannot be opened fails before the stack starts.
  meshlark::Body body = request_body(arguments);
  Output out;
  std::optional<Output> body_file;
  if (arguments.output_file) body_file.emplace(*arguments.output_file);
  const auto stack = arguments.stack.start_stack();
  const meshlark::HeaderPairs headers = header_mapping(arguments.headers);

  // One request per run: the link is not kept, so the request goes as peers that predate
  // keep-alive send it.
  meshlark::HttpClient client(std::string_view(arguments.destination), arguments.port,
                              meshlark::HttpClient::Options{.identity_path = arguments.stack.identity, .pool_size = 0});
  try {
    steps.report("Connecting to HTTP." + std::to_string(arguments.port) + " at " + arguments.destination);
    client.connect();
    steps.report("Link established; sending " + meshlark::to_upper_ascii(arguments.method) + " " +
                 arguments.path);
    auto response = client.request(arguments.path, meshlark::to_upper_ascii(arguments.method),
                                   headers, std::move(body));
    const int status = response->status();
    steps.report("Response " + std::to_string(status) + " " + response->reason());
    out.write(arguments.response_code ? std::to_string(status) : response_head(*response));
    if (body_file || !arguments.response_code) {
      copy_body(*response, body_file ? *body_file : out);
      if (body_file) body_file->close();
      steps.report("Response body received");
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
  meshlark::tools::add_port_option(app, arguments.port, "Server port");
  app.add_option("method", arguments.method, "HTTP method")->capture_default_str();
  app.add_option("path", arguments.path, "Request path")->capture_default_str();
  arguments.stack.add_to(app);
  // One value per -H, so positionals may follow it.
  app.add_option("-H,--header", arguments.headers, "Add header (Format: <name>=<value>)")
      ->allow_extra_args(false);
  auto* body = app.add_option_function<std::string>(
      "--body", [&arguments](const std::string& value) { arguments.body = value; }, "Request body");
  app.add_option_function<std::string>(
         "--body-file", [&arguments](const std::string& value) { arguments.body_file = value; },
         "Send the request body from FILE, or standard input for -")
      ->type_name("FILE|-")
      ->excludes(body);
  app.add_option_function<std::string>(
         "-o,--output", [&arguments](const std::string& value) { arguments.output_file = value; },
         "Write the response body to FILE; the head still goes to standard output")
      ->type_name("FILE");
  app.add_option_function<double>(
         "--timeout", [&arguments](double value) { arguments.timeout = value; },
         "Give up when the whole exchange takes longer than SECONDS")
      ->type_name("SECONDS")
      ->check(seconds_validator());
  app.add_flag("-r,--response-code", arguments.response_code, "Print the response code and exit");
  meshlark::tools::add_version_flag(app);
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  return meshlark::tools::run_main("meshlark-client", run(std::move(arguments)));
}
