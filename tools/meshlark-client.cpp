// meshlark-client: sends one HTTP/1.1 request over Reticulum and writes the response, or only
// its status code, to standard output.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client_addresses.h"
#include "file_streams.h"
#include "header_option.h"
#include "meshlark/http/body_sources.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/meshlark.h"
#include "meshlark/reticulum/identity_store.h"
#include "process_end.h"
#include "progress_meter.h"
#include "tool_main.h"
#include "wait_notice.h"

namespace {

using meshlark::tools::Output;
using meshlark::tools::SiteTarget;

constexpr std::ptrdiff_t kChunkSize = 4096;
constexpr int kFirstFailingStatus = 400;
constexpr int kMostRedirects = 10;
// What the client allows each step when not told otherwise (HttpClient's defaults).
constexpr double kConnectStepLimit = 30.0;
constexpr double kAnswerLimit = 60.0;
constexpr const char* kStandardOutput = "-";

struct Arguments {
  std::string destination;
  // The positionals after the destination: PORT [METHOD [PATH]] after a hash, [METHOD] after a URL.
  std::vector<std::string> rest;
  meshlark::tools::StackOptions stack;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::optional<std::string> body_file;
  std::optional<std::string> output_file;
  std::optional<double> timeout;
  std::optional<double> connect_timeout;
  bool follow = false;
  bool response_code = false;
};

// What the command line asks for: where, and with which method.
struct Request {
  SiteTarget where;
  std::string method;
};

std::optional<int> port_number(const std::string& text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// The destination and the positionals after it, read either way; CLI::ValidationError (a usage
// error) when they do not fit.
Request request_of(const Arguments& arguments) {
  const auto& rest = arguments.rest;
  if (meshlark::tools::looks_like_url(arguments.destination)) {
    if (rest.size() > 1) throw CLI::ValidationError("after a URL only the METHOD may follow, not " + rest[1]);
    try {
      return {meshlark::tools::site_target_from_url(arguments.destination),
              meshlark::to_upper_ascii(rest.empty() ? "GET" : rest[0])};
    } catch (const meshlark::InvalidValueError& error) {
      throw CLI::ValidationError("destination", error.what());
    }
  }
  meshlark::Bytes hash;
  try {
    hash = meshlark::reticulum::bytes_from_hex(arguments.destination);
  } catch (const meshlark::InvalidValueError&) {
  }
  if (hash.size() != 16) {
    throw CLI::ValidationError("destination", "not a destination hash (32 hexadecimal digits) or an "
                                              "http://<destination hash>.rns/ address: " + arguments.destination);
  }
  if (rest.empty()) throw CLI::ValidationError("port", "a PORT follows the destination hash");
  const auto port = port_number(rest[0]);
  if (!port) throw CLI::ValidationError("port", "a port is a number from 0 to 65535, not " + rest[0]);
  return {{{hash, *port}, rest.size() > 2 ? rest[2] : "/"}, meshlark::to_upper_ascii(rest.size() > 1 ? rest[1] : "GET")};
}

// The --body text, or a reader of the --body-file (metered, for a long upload on a terminal).
meshlark::Body request_body(const Arguments& arguments) {
  if (arguments.body_file) {
    auto file = *arguments.body_file == kStandardOutput ? meshlark::standard_input_body()
                                                        : meshlark::file_body(*arguments.body_file);
    return std::make_shared<meshlark::tools::MeteredReader>(std::move(file),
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

// The value of a header the response gives once.
std::optional<std::string> single_header(meshlark::ResponseIO& response, std::string_view name) {
  const auto headers = response.headers();
  const auto* values = headers.find(name);
  if (!values || values->size() != 1) return std::nullopt;
  return values->front();
}

// The body's size when the response gives one content length.
std::optional<std::size_t> announced_length(meshlark::ResponseIO& response) {
  const auto text = single_header(response, "content-length");
  if (!text) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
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

// How far the exchange got, for the message of a --timeout that runs out.
class Stage {
 public:
  enum Value { starting, path, link, sending, answer, body };

  void set(Value value) { _value.store(value); }
  // " (no answer yet)" and the like.
  [[nodiscard]] std::string what_was_missing() const {
    switch (_value.load()) {
      case path:
        return " (no path to the server yet)";
      case link:
        return " (no link to the server yet)";
      case sending:
        return " (the request was not sent whole)";
      case answer:
        return " (no answer yet)";
      case body:
        return " (the body had not ended)";
      case starting:
        break;
    }
    return "";
  }

 private:
  std::atomic<Value> _value{starting};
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

// One exchange with a site: the path and the link (shown while they are awaited on a terminal),
// the request, and its answer's head.
class Exchange {
 public:
  Exchange(const Arguments& arguments, meshlark::reticulum::Stack& stack, meshlark::tools::ProcessEnd& end,
           Stage& stage, const Steps& steps)
      : _arguments(arguments),
        _stack(stack),
        _end(end),
        _stage(stage),
        _steps(steps),
        _notice(meshlark::tools::ProgressMeter::stderr_is_terminal()) {}

  // The response's head has arrived when this returns.
  std::shared_ptr<meshlark::ResponseIO> send(const Request& request, const meshlark::HeaderPairs& headers,
                                             meshlark::Body body) {
    const auto& site = request.where.site;
    const std::string name = "HTTP." + std::to_string(site.port) + " at " + meshlark::reticulum::hex(site.destination);
    const auto started = Clock::now();
    // The next site's client replaces the last one only once its link is gone.
    _close_links.reset();
    _client.reset();
    const double path_limit = _arguments.connect_timeout.value_or(kConnectStepLimit);
    if (!meshlark::reticulum::has_path(_stack, site.destination)) {
      _steps.report("Waiting for a path to " + name);
      _stage.set(Stage::path);
      _notice.begin("Waiting for a path to the server", path_limit);
      const bool found = meshlark::reticulum::await_path(_stack, site.destination, path_limit);
      _notice.end();
      if (!found) throw meshlark::PathNotFoundError("Timeout waiting for path to server");
    }
    // With --connect-timeout, the path and the link share it.
    const double link_limit =
        _arguments.connect_timeout
            ? std::max(*_arguments.connect_timeout - std::chrono::duration<double>(Clock::now() - started).count(), 0.001)
            : kConnectStepLimit;
    _client = std::make_unique<meshlark::HttpClient>(
        site.destination, site.port,
        meshlark::HttpClient::Options{.identity_path = _arguments.stack.identity,
                                      .connect_timeout = std::chrono::duration<double>(link_limit),
                                      .pool_size = 0});
    _close_links = std::make_unique<meshlark::tools::ProcessEnd::Release>(_end.on_end([client = _client.get()] {
      client->close();
      // The closing packet leaves from the stack's thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }));
    _steps.report("Connecting to " + name);
    _stage.set(Stage::link);
    _notice.begin("Opening a link to the server", link_limit);
    try {
      _client->connect();
    } catch (...) {
      _notice.end();
      throw;
    }
    _notice.end();
    _steps.report("Link established; sending " + request.method + " " + request.where.target);
    _stage.set(Stage::sending);
    // One request per run: the link is not kept, so the request goes as peers that predate
    // keep-alive send it.
    auto response = _client->request(request.where.target, request.method, headers, std::move(body));
    _stage.set(Stage::answer);
    _notice.begin("Waiting for the answer", kAnswerLimit);
    try {
      const int status = response->status();
      _notice.end();
      _steps.report("Response " + std::to_string(status) + " " + response->reason());
    } catch (...) {
      _notice.end();
      throw;
    }
    return response;
  }

 private:
  using Clock = std::chrono::steady_clock;

  const Arguments& _arguments;
  meshlark::reticulum::Stack& _stack;
  meshlark::tools::ProcessEnd& _end;
  Stage& _stage;
  const Steps& _steps;
  meshlark::tools::WaitNotice _notice;
  std::unique_ptr<meshlark::HttpClient> _client;
  std::unique_ptr<meshlark::tools::ProcessEnd::Release> _close_links;  // goes before the client
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Makes the request the next one -L sends for a redirect: on 303, and for a POST on 301 and 302,
// a GET without body (as browsers and curl do); otherwise the same method and body, which must
// be read again. A site's credentials do not go to another site. Returns why the redirect
// cannot be followed, if it cannot.
std::optional<std::string> follow_redirect(Request& request, meshlark::HeaderPairs& headers, meshlark::Body& body,
                                    const Arguments& arguments, int status, const SiteTarget& next) {
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    body = {};
  } else if (std::holds_alternative<std::shared_ptr<meshlark::Reader>>(body)) {
    if (arguments.body_file == kStandardOutput) return "the request body from standard input cannot be sent again";
    body = request_body(arguments);
  }
  if (next.site != request.where.site) {
    std::erase_if(headers, [](const auto& header) {
      const std::string name = meshlark::to_lower_ascii(header.first);
      return name == "authorization" || name == "cookie" || name == "host";
    });
  }
  request.where = next;
  return std::nullopt;
}

asio::awaitable<int> run(Arguments arguments, Request request) {
  Stage stage;
  meshlark::tools::ProcessEnd end(
      arguments.timeout ? std::optional(std::chrono::duration<double>(*arguments.timeout)) : std::nullopt,
      [&arguments, &stage] {
        return "Error: No complete response within " + seconds_text(arguments.timeout.value_or(0)) + " s" +
               stage.what_was_missing();
      });
  const Steps steps;
  meshlark::HeaderPairs headers = meshlark::tools::header_pairs(arguments.headers);
  // Files first: a name that cannot be opened fails before the stack starts.
  meshlark::Body body = request_body(arguments);
  Output out;
  const bool body_alone = arguments.output_file == kStandardOutput;
  std::optional<Output> body_file;
  if (arguments.output_file && !body_alone) body_file.emplace(*arguments.output_file);
  const auto keep_what_was_there = end.on_end([&body_file] {
    if (body_file) body_file->discard();
  });
  // An identity file that is not one fails before any wait.
  (void)meshlark::reticulum::load_or_create_identity(
      meshlark::reticulum::identity_path_or_default(arguments.stack.identity));
  const auto stack = arguments.stack.start_stack();

  Exchange exchange(arguments, *stack, end, stage, steps);
  try {
    std::shared_ptr<meshlark::ResponseIO> response;
    for (int redirects = 0;; ++redirects) {
      response.reset();  // a redirect's answer, and its link, go before the next request
      response = exchange.send(request, headers, body);
      const int status = response->status();
      if (!arguments.follow || !is_redirect(status)) break;
      const auto location = single_header(*response, "location");
      if (!location) break;
      const auto next = meshlark::tools::follow_location(request.where, *location);
      std::optional<std::string> not_followed;
      if (const auto* reason = std::get_if<std::string>(&next)) {
        not_followed = *reason;
      } else if (redirects == kMostRedirects) {
        throw meshlark::TransportError("More than " + std::to_string(kMostRedirects) + " redirects");
      } else {
        not_followed = follow_redirect(request, headers, body, arguments, status, std::get<SiteTarget>(next));
      }
      if (not_followed) {
        meshlark::write_line(meshlark::LineStream::err, "meshlark-client: not following the redirect: " + *not_followed);
        break;
      }
      steps.report("Following the redirect to " + *location);
    }
    const int status = response->status();
    if (!body_alone) out.write(arguments.response_code ? std::to_string(status) : response_head(*response));
    if (body_file || body_alone || !arguments.response_code) {
      stage.set(Stage::body);
      copy_body(*response, body_file ? *body_file : out);
      // Only a whole body takes the place of what the file held.
      if (body_file) body_file->commit();
      steps.report("Response body received");
    }
    co_return status < kFirstFailingStatus ? 0 : 1;
  } catch (const meshlark::TransportError& error) {
    end.wait_if_ending();
    co_return report_failure(error);
  } catch (const meshlark::HttpParserError& error) {  // a response that is not whole
    end.wait_if_ending();
    co_return report_failure(error);
  } catch (...) {
    end.wait_if_ending();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP/1.1 client over Reticulum", "meshlark-client"};
  Arguments arguments;
  app.add_option("destination", arguments.destination,
                 "Server destination hash, or http://<hash>.rns[:PORT]/PATH (then no port and path)")
      ->required();
  // Read by request_of: after a URL the next positional is the method.
  std::string port;
  std::string method;
  std::string path;
  const std::array<CLI::Option*, 3> positionals = {app.add_option("port", port, "Server port"),
                                                   app.add_option("method", method, "HTTP method"),
                                                   app.add_option("path", path, "Request path")};
  arguments.stack.add_to(app);
  // One value per -H, so positionals may follow it.
  app.add_option("-H,--header", arguments.headers, "Add header (Format: <name>=<value> or '<Name>: <value>')")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              (void)meshlark::tools::parse_header_option(text);
            } catch (const std::invalid_argument& error) {
              return error.what();
            }
            return {};
          },
          ""));
  auto* body = app.add_option_function<std::string>(
      "--body", [&arguments](const std::string& value) { arguments.body = value; }, "Request body");
  app.add_option_function<std::string>(
         "--body-file", [&arguments](const std::string& value) { arguments.body_file = value; },
         "Send the request body from FILE, or standard input for -")
      ->type_name("FILE|-")
      ->excludes(body);
  app.add_option_function<std::string>(
                        "-o,--output", [&arguments](const std::string& value) { arguments.output_file = value; },
                        "Write the response body to FILE (in place once it came whole; the head still goes to "
                        "standard output), or the body alone to standard output for -")
                     ->type_name("FILE|-");
  app.add_option_function<double>(
         "--timeout", [&arguments](double value) { arguments.timeout = value; },
         "Give up when the whole exchange takes longer than SECONDS")
      ->type_name("SECONDS")
      ->check(seconds_validator());
  app.add_option_function<double>(
         "--connect-timeout", [&arguments](double value) { arguments.connect_timeout = value; },
         "Give up when no path and link to the server came within SECONDS")
      ->type_name("SECONDS")
      ->check(seconds_validator());
  app.add_flag("-L,--location", arguments.follow, "Follow redirects to Reticulum sites (http://<hash>.rns/)");
  auto* code = app.add_flag("-r,--response-code", arguments.response_code, "Print the response code and exit");
  meshlark::tools::add_version_flag(app);
  Request request;
  app.callback([&] {
    if (code->count() > 0 && arguments.output_file == kStandardOutput) {
      throw CLI::ValidationError("-r and -o - would both write to standard output");
    }
    for (const auto* given : positionals) {
      if (given->count() > 0) arguments.rest.push_back(given->as<std::string>());
    }
    request = request_of(arguments);
  });
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  return meshlark::tools::run_main("meshlark-client", run(std::move(arguments), std::move(request)));
}
