// The client tool as a separate process against a server in the test process, joined over
// loopback TCP: argument order, request bodies from files and standard input, the body written
// to a file, write failures, the overall time limit, verbosity, the progress meter, and the
// options every tool shares (port range, --version).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "meshlark/meshlark.h"
#include "support/child_process.h"
#include "support/http_stacks.h"
#include "support/peer_configs.h"
#include "support/stacks.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// The port the server is given and the client names after the hash; the loopback TCP link between
// the stacks uses a separate free port chosen for each fixture.
constexpr int kHttpPort = 8080;

// Text of `size` bytes that shows where a piece went missing or was repeated.
std::string pattern(std::size_t size) {
  // Byte i is 'a' + i % 26, so pattern(28) is "abc…zab"; a lost or repeated piece whose length is
  // not a multiple of 26 shifts every letter after it.
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Reads 64 KiB at a time and stops at the first empty piece, which is taken as the end of the
// body.
std::string read_all(meshlark::Reader& source) {
  std::string text;
  for (auto piece = source.read(65536); !piece.empty(); piece = source.read(65536)) text += meshlark::as_text(piece);
  return text;
}

// Gives "" when the header is absent or has no values; the echo handler relies on that to tell
// whether content-length was sent.
std::string first_value(const meshlark::HeaderMap& headers, const std::string& name) {
  const auto* values = headers.find(name);
  return values && !values->empty() ? values->front() : "";
}

// A body that never ends by itself: a byte now and then until the test ends.
class Trickle final : public meshlark::Reader {
 public:
  // Holds a reference to the fixture's flag, so the flag must outlive every Trickle the server
  // still reads from.
  explicit Trickle(const std::atomic<bool>& stopping) : _stopping(stopping) {}
  // Each read waits 200 ms, then returns one "." or, once stopping is set, an empty piece that
  // ends the body; about five bytes a second until then.
  meshlark::Bytes read(std::ptrdiff_t) override {
    std::this_thread::sleep_for(200ms);
    if (_stopping) return {};
    return meshlark::to_bytes(".");
  }

 private:
  const std::atomic<bool>& _stopping;
};

class ClientTool : public ::testing::Test {
 protected:
  // Joins the server's stack and the client process over loopback: the server stack gets a TCP
  // server interface on a free port, and the client's config directory a TCP client to the same
  // port.
  ClientTool() {
    const int tcp_port = free_tcp_port();
    add_config_interfaces(*server_stack, "[interfaces]\n[[TCP Server]]\ntype = TCPServerInterface\nenabled = yes\n"
                                         "listen_ip = 127.0.0.1\nlisten_port = " +
                                             std::to_string(tcp_port) + "\n");
    write_tcp_client_config(client_dir, tcp_port);
    server = std::make_unique<meshlark::HttpServer>(kHttpPort, (home / "server-identity").string(), 60.0, 30.0,
                                                    server_stack.reticulum.get());
    // The request as the server saw it: framing and x-a in headers, the body echoed.
    const auto echo = [](meshlark::RequestIO& request, meshlark::Response& response, const meshlark::PathParams&) {
      // Reads the headers before the body, so they are what arrived with the request head.
      const auto headers = request.headers();
      const std::string length = first_value(headers, "content-length");
      // A request with content-length reports "length N" (the body "hi" gives "length 2", as in
      // kEchoHi); otherwise it reports the transfer-encoding value, such as "chunked".
      response.header("x-framing", length.empty() ? first_value(headers, "transfer-encoding") : "length " + length);
      response.header("x-a", first_value(headers, "x-a"));
      response.body(meshlark::to_bytes(read_all(request)));
    };
    // Registered for both POST and PUT so body tests can use either method.
    for (const char* method : {"POST", "PUT"}) server->add_handler("/echo", echo, method);
    server->add_handler("/bytes", [](meshlark::RequestIO& request, meshlark::Response& response,
                                     const meshlark::PathParams&) {
      // Sends pattern(x-size): x-size=10 gives "abcdefghij".
      response.body(meshlark::to_bytes(pattern(std::stoul(first_value(request.headers(), "x-size")))));
    });
    server->add_handler("/endless", [this](meshlark::RequestIO&, meshlark::Response& response,
                                           const meshlark::PathParams&) {
      // Each response gets its own Trickle, and every Trickle watches the fixture's stopping flag.
      response.body(std::make_shared<Trickle>(stopping));
    });
    // The request's headers as the server got them, one "name: value" line each, framing aside.
    server->add_handler("/headers", [](meshlark::RequestIO& request, meshlark::Response& response,
                                       const meshlark::PathParams&) {
      std::string text;
      for (const auto& [name, values] : request.headers()) {
        // Framing headers are skipped so the listing does not depend on whether or how a body was
        // sent.
        if (name == "transfer-encoding" || name == "content-length") continue;
        for (const auto& value : values) text += name + ": " + value + "\n";
      }
      response.body(meshlark::to_bytes(text));
    });
    // Redirects: /to/<status>/<where>, the Location the rest of the path with "~" for "/".
    const auto redirect = [](meshlark::RequestIO&, meshlark::Response& response, const meshlark::PathParams& params) {
      // "/to/302/~method" gives status 302 with location "/method".
      response.status = static_cast<int>(params.get<std::int64_t>("status"));
      std::string where = params.get<std::string>("where");
      std::replace(where.begin(), where.end(), '~', '/');
      response.set_header("location", where);
    };
    // Both GET and POST, so the redirect cases can show whether -L keeps or changes the method.
    for (const char* method : {"GET", "POST"}) server->add_handler("/to/{status:int}/{where}", redirect, method);
    // The method and body a request came with.
    const auto method_and_body = [](meshlark::RequestIO& request, meshlark::Response& response,
                                    const meshlark::PathParams&) {
      // A GET with no body answers "GET " with the trailing space; a POST of "x" answers "POST x".
      response.body(meshlark::to_bytes(request.method() + " " + read_all(request)));
    };
    for (const char* method : {"GET", "POST"}) server->add_handler("/method", method_and_body, method);
    server->start();
    // Read after start(); the client takes this hash as its first positional argument.
    destination = *server->destination_hash();
  }
  // Set before any member is destroyed, so every Trickle ends its body within about 200 ms of its
  // next read and the server can shut down.
  ~ClientTool() override { stopping = true; }

  struct Run {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  Run run(const std::string& program, const std::vector<std::string>& arguments, const ChildStreams& streams = {},
          std::chrono::seconds limit = 60s) {
    // HOME is the fixture's temporary directory, the same one write_file writes into.
    ChildProcess process(program, arguments, {{"HOME", home.str()}}, streams);
    Run result;
    // Waits for the process first and only then takes its output, so what is read is all it wrote
    // before ending or before the limit.
    result.status = process.wait(limit);
    result.out = process.output();
    result.err = process.errors();
    return result;
  }
  // The client tool against the test's server: hash, port, then the arguments, then --config.
  Run client(std::vector<std::string> arguments, const ChildStreams& streams = {}, std::chrono::seconds limit = 60s) {
    // client({"GET", "/x"}) runs: HASH 8080 GET /x --config DIR.
    arguments.insert(arguments.begin(), {destination, std::to_string(kHttpPort)});
    arguments.insert(arguments.end(), {"--config", client_dir.str()});
    return run(MESHLARK_CLIENT_PATH, arguments, streams, limit);
  }
  std::string write_file(const std::string& name, const std::string& content) {
    const auto path = (home / name).string();
    // Binary mode keeps the bytes exactly as given; an existing file of that name is truncated.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as "".
    return {std::istreambuf_iterator<char>(file), {}};
  }

  TempDir home;
  TempDir client_dir;
  // The server runs in this process, so its log lines are captured here.
  CapturedLines lines;  // the server's log, kept out of the test's output
  TestStack server_stack;
  std::atomic<bool> stopping{false};
  // Declared after stopping and server_stack, so it is destroyed before both and never outlives
  // the stack or the flag its handlers use.
  std::unique_ptr<meshlark::HttpServer> server;  // goes first
  std::string destination;
};

// What the client prints for a POST to /echo with x-a=1 and body "hi": status line, headers, a
// blank line, then the body.
const std::string kEchoHi = "HTTP/1.1 200 OK\nx-framing: length 2\nx-a: 1\ncontent-length: 2\n\nhi";

}  // namespace

TEST_F(ClientTool, OptionsMayComeBeforeBetweenAndAfterPositionals) {
  // The last case also shows that a repeated -H keeps the later value (x-a ends as 1) and that a
  // lower-case method name is accepted.
  const std::vector<std::vector<std::string>> cases = {
      {"-H", "x-a=1", "POST", "/echo", "--body", "hi"},
      {"POST", "-H", "x-a=1", "/echo", "--body", "hi"},
      {"--body", "hi", "--header", "x-a=1", "POST", "/echo"},
      {"-H", "x-a=0", "-H", "x-a=1", "post", "/echo", "--timeout", "60", "--body", "hi"},
  };
  for (const auto& arguments : cases) {
    const Run result = client(arguments);
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // The whole ordered output must match kEchoHi, with nothing on standard error.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kEchoHi);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ClientTool, UsageErrorsAndVersion) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
  };
  // Each case must end with status 2, an empty standard output and a usage text: ports outside
  // 0–65535, --body together with --body-file, non-positive or non-numeric timeouts, unreadable
  // headers, -r with -o -, a URL that is not a .rns site, a URL followed by positionals, a hash
  // that is not hex, and a hash without a port.
  const std::vector<Case> usage_errors = {
      {MESHLARK_CLIENT_PATH, {destination, "70000"}},
      {MESHLARK_CLIENT_PATH, {destination, "-5"}},
      {MESHLARK_SERVER_PATH, {"70000"}},
      {MESHLARK_SERVER_PATH, {"-5"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "--body", "x", "--body-file", "-"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "--timeout", "0"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "--timeout", "nan"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "--connect-timeout", "0"}},
      // A header it cannot read is never dropped without a word.
      {MESHLARK_CLIENT_PATH, {destination, "80", "-H", "no-separator"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "-H", ": no name"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "-H", "x-a=line\r\nx-b: injected"}},
      {MESHLARK_CLIENT_PATH, {destination, "80", "-r", "-o", "-"}},
      {MESHLARK_CLIENT_PATH, {"http://example.com/"}},
      {MESHLARK_CLIENT_PATH, {"http://" + destination + ".rns/", "GET", "/path"}},
      {MESHLARK_CLIENT_PATH, {"not-hex", "80"}},
      {MESHLARK_CLIENT_PATH, {destination}},
  };
  for (const auto& c : usage_errors) {
    // Usage errors need no network, so 10 s is ample.
    const Run result = run(c.program, c.arguments, {}, 10s);
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: "), std::string::npos) << result.err;
  }
  for (const char* program : {MESHLARK_CLIENT_PATH, MESHLARK_SERVER_PATH}) {
    const Run version = run(program, {"--version"}, {}, 10s);
    const std::string name = std::filesystem::path(program).filename().string();
    EXPECT_EQ(version.status, 0);
    // The version line is the program's file name, a space, meshlark::version and a newline.
    EXPECT_EQ(version.out, name + " " + meshlark::version + "\n");
  }
}

TEST_F(ClientTool, RequestBodyFromAFileOrStandardInput) {
  // 100 000 bytes, large enough to need several reads on each side.
  const std::string content = pattern(100'000);
  const std::string file = write_file("body", content);
  struct Case {
    std::string name;
    std::string source;
    ChildStreams streams;
    std::string body;
    std::string framing;
  };
  // A body whose size is known up front (a named file, or standard input redirected from a file)
  // goes with content-length; a pipe goes chunked, even when empty.
  const std::vector<Case> cases = {
      {"file", file, {}, content, "length 100000"},
      {"standard input from a file", "-", {.input_file = file}, content, "length 100000"},
      {"standard input from a pipe", "-", {.input_text = "piped text"}, "piped text", "chunked"},
      {"empty pipe", "-", {.input_text = ""}, "", "chunked"},
  };
  for (const auto& c : cases) {
    // Every case writes to the same path, so each run must replace what the previous one left.
    const auto output = (home / "response").string();
    const Run result = client({"PUT", "/echo", "--body-file", c.source, "-o", output}, c.streams);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("x-framing: " + c.framing + "\n"), std::string::npos) << result.out;
    // Headers go to standard output and the body only to the file, so standard output ends with
    // the blank line after the head.
    EXPECT_TRUE(result.out.ends_with("\n\n")) << "the body goes to the file only";
    // Compared with == inside EXPECT_TRUE, so a failure does not print both 100 000-byte values.
    EXPECT_TRUE(read_file(output) == c.body);
  }
}

// curl's habits: "Name: value" headers, the URL a browser or the proxy shows, -o - for the body
// alone.
TEST_F(ClientTool, CurlHabits) {
  // The URL form names the site as HASH.rns with the port; /headers shows that the client sends
  // host as the bare hash.
  const std::string site = "http://" + destination + ".rns:" + std::to_string(kHttpPort);
  const std::string host = "host: " + destination + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;  // after HASH PORT, unless they start with the URL
    std::string out;
  };
  // Cases: spaces around a value are trimmed, a header is split at its first ':' or '=', a later
  // header replaces an earlier one of any case (an explicit HOST also replaces the default host),
  // and a query and fragment still reach /headers.
  const std::vector<Case> cases = {
      {"curl's header form", {"GET", "/headers", "-H", "Accept: text/html", "-H", "Authorization:  Bearer abc== "},
       "accept: text/html\nauthorization: Bearer abc==\n" + host},
      {"split at the first separator", {"GET", "/headers", "-H", "x-a=b:c", "-H", "x-b:c=d"},
       "x-a: b:c\nx-b: c=d\n" + host},
      {"a later value replaces one of any case", {"GET", "/headers", "-H", "X-A: 1", "-H", "x-a=2", "-H", "HOST: h"},
       "x-a: 2\nhost: h\n"},
      {"a URL", {site + "/echo", "post", "--body", "hi", "-H", "x-a: 1"}, kEchoHi},
      {"a URL with a query", {site + "/headers?q=1#top"}, host},
      {"the body alone", {"GET", "/bytes", "-H", "x-size=10"}, pattern(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = c.arguments;
    // The body alone on standard output, but for the whole response.
    if (c.out != kEchoHi) arguments.insert(arguments.end(), {"-o", "-"});
    arguments.insert(arguments.end(), {"--config", client_dir.str()});
    // Cases that start with a URL take no hash and port positionals.
    if (!arguments[0].starts_with("http://")) arguments.insert(arguments.begin(), {destination, std::to_string(kHttpPort)});
    const Run result = run(MESHLARK_CLIENT_PATH, arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// -L follows a redirect on the same site or to another Reticulum site, as browsers change the
// method; anything else is left unfollowed with a word why.
TEST_F(ClientTool, RedirectsAreFollowedWithinReticulumSites) {
  // The Location as a path segment: "~" for "/".
  std::string site = "http://" + destination + ".rns:" + std::to_string(kHttpPort);
  // Turns every "/" into "~" so the whole absolute URL fits in one path segment; the redirect
  // handler turns them back.
  std::replace(site.begin(), site.end(), '/', '~');
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;   // the body, or the head when it starts with "HTTP/1.1"
    std::string err;
  };
  // Cases: without -L the 302 head is printed; 301, 302 and 303 end at /method as a GET with no
  // body, even from a POST; 307 and 308 keep POST and its body, including to an absolute .rns URL;
  // an https location is not followed, exits 0 and explains why on stderr; a loop exits 1 after 10
  // redirects.
  const std::vector<Case> cases = {
      {{"GET", "/to/302/~method"}, 0, "HTTP/1.1 302 Found\nlocation: /method\ntransfer-encoding: chunked\n\n", ""},
      {{"GET", "/to/302/~method", "-L"}, 0, "GET ", ""},
      {{"GET", "/to/301/..~..~method", "-L"}, 0, "GET ", ""},  // relative to /to/301/
      {{"POST", "/to/303/~method", "--body", "x", "-L"}, 0, "GET ", ""},
      {{"POST", "/to/302/~method", "--body", "x", "-L"}, 0, "GET ", ""},
      {{"POST", "/to/307/~method", "--body", "x", "-L"}, 0, "POST x", ""},
      {{"POST", "/to/308/" + site + "~method", "--body", "x", "-L"}, 0, "POST x", ""},
      {{"GET", "/to/302/https:~~example.com~", "-L"}, 0,
       "HTTP/1.1 302 Found\nlocation: https://example.com/\ntransfer-encoding: chunked\n\n",
       "meshlark-client: not following the redirect: it leads outside Reticulum sites (https://example.com/)\n"},
      {{"GET", "/to/302/~to~302~x", "-L"}, 1, "", "Error: More than 10 redirects\n"},
  };
  // The last one loops: /to/302/~to~302~x leads to /to/302/x, which leads to itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Run result = client(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Expected values that are a head, or empty, are compared with all of standard output;
    // otherwise only the part after the first blank line, the body, is compared.
    const std::string body = c.out.starts_with("HTTP/1.1") || c.out.empty()
                                 ? result.out
                                 : result.out.substr(std::min(result.out.find("\n\n") + 2, result.out.size()));
    EXPECT_EQ(body, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A fetch that fails leaves the file it was to replace as it was, and nothing beside it.
TEST_F(ClientTool, OutputFileIsReplacedOnlyByAWholeBody) {
  const std::string good = "a good copy";
  const auto output = write_file("keep.txt", good);
  // /endless never ends, so the 2 s limit fails the fetch partway through a body.
  const Run failed = client({"GET", "/endless", "--timeout", "2", "-o", output}, {}, 20s);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(read_file(output), good);
  // A hash of 32 '7's has no server, so the client gives up waiting for a path after the 1 s
  // connect limit.
  const Run unreachable = run(MESHLARK_CLIENT_PATH, {std::string(32, '7'), "80", "--connect-timeout", "1", "-o",
                                                     output, "--config", client_dir.str()});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(read_file(output), good);
  std::size_t entries = 0;
  // Counts every directory entry whose name contains "keep.txt"; any temporary name built from it
  // would make the count exceed one.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    entries += entry.path().filename().string().find("keep.txt") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // A fetch that completes does replace the file.
  const Run whole = client({"GET", "/bytes", "-H", "x-size=5000", "-o", output});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(read_file(output) == pattern(5000));
}

TEST_F(ClientTool, BodyToAFile) {
  const std::string body = pattern(300'000);
  // The old content is longer than the new body, so appending or overwriting in place would leave
  // extra 'x' bytes after it.
  const auto output = write_file("existing", std::string(400'000, 'x'));  // replaced, not appended to
  const Run whole = client({"GET", "/bytes", "-H", "x-size=300000", "-o", output});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // Only the head reaches standard output when -o names a file.
  EXPECT_EQ(whole.out, "HTTP/1.1 200 OK\ncontent-length: 300000\n\n");
  EXPECT_TRUE(read_file(output) == body);

  // With -r, standard output holds only the status code, with no newline, while the body still
  // goes to the file.
  const Run code_only = client({"GET", "/bytes", "-H", "x-size=1000", "-r", "-o", output});
  EXPECT_EQ(code_only.out, "200");
  EXPECT_TRUE(read_file(output) == pattern(1000));
}

TEST_F(ClientTool, FailedReadsAndWritesAreErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    ChildStreams streams;
    std::string reported;
  };
  // /dev/full fails every write, for standard output and for a named file alike; each error must
  // name what could not be read or written.
  const std::vector<Case> cases = {
      {"full standard output", {"GET", "/bytes", "-H", "x-size=10"}, {.output_file = "/dev/full"}, "standard output"},
      {"full output file", {"GET", "/bytes", "-H", "x-size=10", "-o", "/dev/full"}, {}, "/dev/full"},
      {"output in a missing directory", {"-o", (home / "none" / "out").string()}, {}, "none/out"},
      {"missing body file", {"PUT", "/echo", "--body-file", (home / "none").string()}, {}, "none"},
      {"body file a directory", {"PUT", "/echo", "--body-file", home.str()}, {}, home.str()},
  };
  for (const auto& c : cases) {
    const Run result = client(c.arguments, c.streams);
    SCOPED_TRACE(c.name);
    // Status 1, set apart from the 2 used for usage errors.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.reported), std::string::npos) << result.err;
  }
}

// Without the limit, neither run would end: the body never ends, and no server has the hash
// (the wait for a path outlasts the test's limit).
TEST_F(ClientTool, TimeoutBoundsTheWholeExchange) {
  // The server answers at once, so the head is printed before the limit ends the unfinished body.
  const Run endless = client({"GET", "/endless", "--timeout", "2"}, {}, 20s);
  EXPECT_EQ(endless.status, 1);
  EXPECT_TRUE(endless.out.starts_with("HTTP/1.1 200 OK\ntransfer-encoding: chunked\n\n")) << endless.out;
  EXPECT_EQ(endless.err, "Error: No complete response within 2 s (the body had not ended)\n");

  // The error names the stage the exchange had reached: no path had been found within 1.5 s.
  const Run unreachable = run(MESHLARK_CLIENT_PATH, {std::string(32, '7'), "80", "--timeout", "1.5", "--config",
                                                     client_dir.str()},
                              {}, 20s);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.err, "Error: No complete response within 1.5 s (no path to the server yet)\n");

  // --connect-timeout bounds only the wait for a path and reports it with its own message.
  const Run connect_limit = run(MESHLARK_CLIENT_PATH, {std::string(32, '7'), "80", "--connect-timeout", "1.5",
                                                       "--config", client_dir.str()},
                                {}, 20s);
  EXPECT_EQ(connect_limit.status, 1);
  EXPECT_EQ(connect_limit.err, "Error: Timeout waiting for path to server\n");
}

// A client that gives up, or is stopped, mid-exchange closes its link: the server learns at once
// rather than when its retries on the link run out (about 15 s). The client reaches the server
// through its machine's shared instance, a transport node that stays up when the client's
// process goes, and the server is a hop further, so only the client's close can tell it.
TEST(ClientToolEnding, ClientThatEndsMidExchangeClosesItsLink) {
  // Runs without the fixture: the client must reach the server through a shared instance rather
  // than a direct TCP link.
  TempDir home;
  TempDir config;
  const int tcp_port = free_tcp_port();
  // The instance name is unique to this test, so no other test's stack can answer as the shared
  // instance.
  write_shared_instance_config(config, {.instance_name = unique_instance_name("client-ends"), .transport = true,
                                        .tcp_server_port = tcp_port});
  CapturedLines lines;
  // This instance, in the test process, is the transport node that outlives each client process;
  // the client uses the same config directory.
  RNS::Reticulum instance(RNS::Reticulum::Options{.configdir = config.str(), .make_default = false});
  TestStack server_stack;
  // The server stack joins the shared instance as a TCP client, one hop away from it.
  add_config_interfaces(*server_stack, "[interfaces]\n[[TCP Client]]\ntype = TCPClientInterface\nenabled = yes\n"
                                       "target_host = 127.0.0.1\ntarget_port = " + std::to_string(tcp_port) + "\n");
  std::atomic<bool> stopping{false};
  // Declared after stopping, so it is destroyed before the flag its Trickle bodies read.
  meshlark::HttpServer server(kHttpPort, meshlark::HttpServer::Options{.identity_path = (home / "server").string(),
                                                                       .stack = server_stack.reticulum.get()});
  server.add_handler("/endless", [&stopping](meshlark::RequestIO&, meshlark::Response& response,
                                             const meshlark::PathParams&) {
    response.body(std::make_shared<Trickle>(stopping));
  });
  server.start();
  const std::vector<std::string> fetch = {*server.destination_hash(), std::to_string(kHttpPort), "GET", "/endless",
                                          "--config", config.str()};
  // The link that carried the n-th /endless request, once the server has it.
  const auto link_of_request = [&lines](std::size_t n) -> std::optional<std::string> {
    // Polls the captured log up to 100 times, 100 ms apart (about 10 s), counting lines that end
    // in " GET /endless"; the first word of the n-th such line is returned as its link.
    for (int waited = 0; waited < 100; ++waited) {
      std::size_t seen = 0;
      for (const auto& line : lines.out()) {
        if (line.ends_with(" GET /endless") && ++seen == n) return line.substr(0, line.find(' '));
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };

  auto timed_out_arguments = fetch;
  timed_out_arguments.insert(timed_out_arguments.end(), {"--timeout", "2"});
  // Runs the client to its exit; the 2 s limit ends it with status 1 while the body is still
  // coming.
  const Finished timed_out = run_to_end(MESHLARK_CLIENT_PATH, timed_out_arguments, {{"HOME", home.str()}}, 20s);
  EXPECT_EQ(timed_out.status, 1) << timed_out.err;
  const auto first = link_of_request(1);
  ASSERT_TRUE(first);
  // 5 s is well below the server's retries on a silent link, so seeing "Closed:" in time shows the
  // client closed it.
  EXPECT_TRUE(lines.wait_for_ending("Closed: " + *first, 5s)) << "the link stayed open";

  ChildProcess stopped(MESHLARK_CLIENT_PATH, fetch, {{"HOME", home.str()}});
  // Waits until the server has logged the second request, so the signal arrives mid-exchange.
  const auto second = link_of_request(2);
  ASSERT_TRUE(second);
  stopped.signal(SIGTERM);
  // 128 + SIGTERM is how ChildProcess reports a process ended by that signal.
  EXPECT_EQ(stopped.wait(10s), 128 + SIGTERM);
  EXPECT_TRUE(lines.wait_for_ending("Closed: " + *second, 5s)) << "the link stayed open";
  // Lets the server's Trickle end its body so the server can be destroyed.
  stopping = true;
}

// On a terminal the client says what it waits for, and for how long it will.
TEST_F(ClientTool, WaitsAreShownOnATerminal) {
  // Only standard error is a terminal here, which turns on the status line.
  const Run unreachable = run(MESHLARK_CLIENT_PATH, {std::string(32, '7'), "80", "--connect-timeout", "2.5",
                                                     "--config", client_dir.str()},
                              {.error_on_terminal = true}, 20s);
  EXPECT_EQ(unreachable.status, 1);
  // The 2.5 s connect limit is shown as 0:03, the wait so far as 0:01.
  EXPECT_NE(unreachable.err.find("Waiting for a path to the server: 0:01 (gives up after 0:03)"), std::string::npos)
      << ::testing::PrintToString(unreachable.err);
  // "\r\033[K" returns to the start of the status line and clears it before the error; the
  // terminal line ends with "\r\n".
  EXPECT_TRUE(unreachable.err.ends_with("\r\033[KError: Timeout waiting for path to server\r\n"))
      << ::testing::PrintToString(unreachable.err);
}

TEST_F(ClientTool, EachVerboseFlagAddsDetail) {
  struct Case {
    std::string flags;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // -v adds Verbose lines and the response status but not Debug; -vv adds Debug but still not
  // Pathing or Extra.
  const std::vector<Case> cases = {
      {"-v", {"[Verbose]", "Response 200 OK"}, {"[Debug]"}},
      {"-vv", {"[Verbose]", "[Debug]"}, {"[Pathing]", "[Extra]"}},
  };
  for (const auto& c : cases) {
    const Run result = client({"POST", "/echo", "--body", "hi", "-H", "x-a=1", c.flags});
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(result.status, 0) << result.err;
    // Verbosity goes to standard error only; standard output stays exactly kEchoHi.
    EXPECT_EQ(result.out, kEchoHi);
    for (const auto& text : c.shown) EXPECT_NE(result.err.find(text), std::string::npos) << text;
    for (const auto& text : c.hidden) EXPECT_EQ(result.err.find(text), std::string::npos) << text;
  }
}

TEST_F(ClientTool, ProgressMeterOnlyForLongBodiesOnATerminal) {
  // 2 << 20 is 2 097 152 bytes, 2 MiB, long enough to show the meter.
  const std::string two_mib = "x-size=" + std::to_string(2 << 20);
  const std::string upload = write_file("upload", pattern(2 << 20));
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool terminal;
    bool meter;
  };
  const std::vector<Case> cases = {
      {"long download, terminal", {"GET", "/bytes", "-H", two_mib}, true, true},
      {"long download, pipe", {"GET", "/bytes", "-H", two_mib}, false, false},
      {"short download, terminal", {"GET", "/bytes", "-H", "x-size=1000"}, true, false},
      {"long upload, terminal", {"PUT", "/echo", "--body-file", upload, "-r"}, true, true},
  };
  for (const auto& c : cases) {
    const Run result =
        client(c.arguments, {.output_file = (home / "out").string(), .error_on_terminal = c.terminal});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result.status, 0) << result.err;
    if (c.meter) {
      // The meter's last state must show the whole 2 MiB, for an upload as for a download.
      EXPECT_NE(result.err.find("2.0 MiB of 2.0 MiB (100%), "), std::string::npos) << ::testing::PrintToString(result.err);
    } else {
      // A pipe, or a short body, leaves standard error empty.
      EXPECT_EQ(result.err, "");
    }
  }
}
