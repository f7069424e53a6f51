// The gateway as people use it, each program a process of its own on one machine sharing one
// stack: meshlark-server --root and meshlark-proxy, reached with curl (-x) and a headless
// Chromium, and meshlark-proxy --expose publishing Python's http.server. The tests skip when
// curl, python3 or chromium is not installed (the project's setup installs them).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// The served files, which every download is compared against.
const fs::path kSite = fs::path(MESHLARK_SOURCE_DIR) / "tests" / "data" / "gateway-site";

// The program's path from PATH, if it is installed.
std::optional<std::string> find_program(const std::string& name) {
  // An unset PATH gives an empty list and so nullopt.
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const fs::path candidate = fs::path(directory) / name;
    // Empty PATH entries are skipped; the first executable match wins.
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened reads as "".
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A config directory for a program that shares the stack of the first one started with it.
void write_shared_config(const TempDir& dir, const std::string& instance) {
  // Every program given the same instance name shares one stack: the first one started hosts it
  // and later ones attach to it, and none has interfaces of its own.
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance
                                << "\n[logging]\n  loglevel = 2\n[interfaces]\n";
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the stacks of concurrent test binaries, and of successive
    // tests, apart.
    instance = "meshlark-gateway-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const TempDir* dir : {&server_dir, &proxy_dir, &publisher_dir}) write_shared_config(*dir, instance);

    // The server is started first, so its stack is the one the proxy and publisher attach to.
    server = start({MESHLARK_SERVER_PATH, "80", "--root", kSite.string(), "--config", server_dir.str()});
    // Waits up to 30 s for the line starting "Destination hash: " and takes the rest of it; the
    // site's host name is that hash with ".rns".
    const auto hash = server->wait_for_error_line("Destination hash: ", 30s);
    ASSERT_TRUE(hash) << server->errors();
    site = *hash + ".rns";

    // Port 0 lets the system choose the port; the chosen address is then read from the proxy's
    // log.
    proxy = start({MESHLARK_PROXY_PATH, "--listen", "127.0.0.1:0", "--config", proxy_dir.str()});
    const auto address = proxy->wait_for_error_line("Proxy listening on ", 30s);
    ASSERT_TRUE(address) << proxy->errors();
    proxy_url = "http://" + *address;
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> command) const {
    const std::string program = command.front();
    command.erase(command.begin());
    // Every program started here shares the same HOME as the runs.
    return std::make_unique<ChildProcess>(program, command, std::map<std::string, std::string>{{"HOME", home.str()}});
  }

  struct Run {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  Run run(const std::string& program, const std::vector<std::string>& arguments,
          std::chrono::seconds limit = 90s) const {
    ChildProcess process(program, arguments, {{"HOME", home.str()}});
    Run result;
    result.status = process.wait(limit);
    result.out = process.output();
    result.err = process.errors();
    return result;
  }

  // curl through the proxy; `-w` formats follow each transfer's output.
  Run curl(std::vector<std::string> arguments) const {
    // -sS hides the progress meter but keeps error messages; each curl call is bounded at 60 s and
    // goes through the proxy.
    arguments.insert(arguments.begin(), {"-sS", "--max-time", "60", "-x", proxy_url});
    return run(*curl_path, arguments);
  }

  // Looked up once for each test; SetUp still starts the server and proxy when curl is absent, and
  // the tests then skip.
  std::optional<std::string> curl_path = find_program("curl");
  TempDir home;
  TempDir server_dir;
  TempDir proxy_dir;
  TempDir publisher_dir;
  TempDir downloads;
  std::string instance;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> proxy;
  std::string site;
  std::string proxy_url;
};

}  // namespace

TEST_F(Gateway, CurlFetchesASiteOverOneKeptConnection) {
  if (!curl_path) GTEST_SKIP() << "curl is not installed";
  const std::vector<std::string> files = {"index.html", "style.css", "app.js", "mesh.png"};
  // -w prints after every transfer: status, content type and how many new connections curl opened
  // for it.
  std::vector<std::string> arguments = {"-w", "%{http_code} %{content_type} %{num_connects}\\n"};
  for (const auto& file : files) {
    // Each "-o file URL" pair is one transfer in the same curl run.
    arguments.insert(arguments.end(), {"-o", (downloads / file).string(), "http://" + site + "/" + file});
  }
  const Run fetched = curl(arguments);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  // One connection to the proxy carries all four (curl counts no new connect after the first).
  EXPECT_EQ(fetched.out,
            "200 text/html; charset=utf-8 1\n200 text/css; charset=utf-8 0\n"
            "200 text/javascript; charset=utf-8 0\n200 image/png 0\n");
  for (const auto& file : files) EXPECT_TRUE(file_text(downloads / file) == file_text(kSite / file)) << file;

  // Bytes 0–14 are the first 15 bytes, "<!DOCTYPE html>", answered with 206.
  const Run range = curl({"-r", "0-14", "-w", " %{http_code}", "http://" + site + "/index.html"});
  EXPECT_EQ(range.out, "<!DOCTYPE html> 206");
  // A HEAD answer carries the file's full length with no body.
  const Run head = curl({"-I", "http://" + site + "/mesh.png"});
  EXPECT_NE(head.out.find("content-length: " + std::to_string(fs::file_size(kSite / "mesh.png"))), std::string::npos)
      << head.out;
  // No redirect, so %{redirect_url} is empty and the output ends in a space.
  const Run moved = curl({"-w", "%{http_code} %{redirect_url}", "-o", "/dev/null", "http://" + site});
  EXPECT_EQ(moved.out, "200 ");  // "http://HASH.rns" asks for "/", the index
  EXPECT_TRUE(proxy->wait_for_line("", 10s));  // the proxy logs a line per request
}

TEST_F(Gateway, CurlGetsTheProxysOwnAnswersForOtherAddresses) {
  if (!curl_path) GTEST_SKIP() << "curl is not installed";
  // The proxy answers addresses that are not .rns sites itself: a 403 page saying why.
  const Run other = curl({"-w", "\n%{http_code}", "http://example.com/"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("only Reticulum sites"), std::string::npos) << other.out;
  EXPECT_TRUE(other.out.ends_with("\n403")) << other.out;

  const Run tunnel = curl({"https://example.com/"});
  // curl exits 56 when the proxy answers CONNECT with an error, here 405.
  EXPECT_EQ(tunnel.status, 56) << tunnel.err;  // curl: the proxy refused the CONNECT
  EXPECT_NE(tunnel.err.find("405"), std::string::npos) << tunnel.err;

  const Run missing = curl({"-w", "%{http_code}", "-o", "/dev/null", "http://" + site + "/missing.html"});
  EXPECT_EQ(missing.out, "404");
}

TEST_F(Gateway, ExposedWebServerIsReachedThroughTheProxy) {
  const auto python = find_program("python3");
  if (!curl_path || !python) GTEST_SKIP() << "curl or python3 is not installed";
  // python's http.server listens only on loopback, on a free port.
  const int web_port = free_tcp_port();
  ChildProcess web(*python, {"-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1",
                             "--directory", kSite.string()});
  // The publisher serves that web server on HTTP port 8081 under its own identity file, attached
  // to the shared stack.
  const auto publisher = start({MESHLARK_PROXY_PATH, "--expose", "http://127.0.0.1:" + std::to_string(web_port),
                                "--port", "8081", "--config", publisher_dir.str(), "--identity",
                                (home / "publisher-identity").string()});
  const auto hash = publisher->wait_for_error_line("Destination hash: ", 30s);
  ASSERT_TRUE(hash) << publisher->errors();
  EXPECT_NE(publisher->errors().find("Server listening on HTTP.8081\n"), std::string::npos);
  const std::string published = "http://" + *hash + ".rns:8081";

  // http.server may still be starting: ask until it answers (502 until then).
  Run page;
  // Up to 50 tries, 200 ms apart (about 10 s), while the proxy answers 502.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // -D - puts the raw head, with its "\r\n" line endings, on standard output before the body.
    page = curl({"-D", "-", published + "/style.css"});
    if (page.out.starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\n")) << page.out;
  // The web server's own server header passes through to curl.
  EXPECT_NE(page.out.find("server: SimpleHTTP"), std::string::npos) << page.out;
  EXPECT_TRUE(page.out.ends_with("\r\n\r\n" + file_text(kSite / "style.css"))) << page.out;

  const Run missing = curl({"-w", "%{http_code}", "-o", "/dev/null", published + "/nothing-here"});
  EXPECT_EQ(missing.out, "404");
  const Run head = curl({"-I", published + "/mesh.png"});
  EXPECT_NE(head.out.find("content-length: " + std::to_string(fs::file_size(kSite / "mesh.png"))), std::string::npos)
      << head.out;
}

TEST_F(Gateway, ChromiumLoadsAPageWithItsImageStylesheetAndScript) {
  const auto chromium = find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  // Each call gets a fresh profile directory, so no cache or state carries over between the DOM
  // dump and the screenshot.
  const auto browse = [&](const std::string& action) {
    TempDir profile;
    return run(*chromium,
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile.str(), "--proxy-server=" + proxy_url,
                "--proxy-bypass-list=<-loopback>", "--window-size=900,700", action, "http://" + site + "/"},
               120s);
  };
  const Run dom = browse("--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The page's status paragraph must hold this text after load.
  EXPECT_NE(dom.out.find("<p id=\"status\">gateway-ok image 96x64</p>"), std::string::npos) << dom.out;

  const fs::path artifacts = fs::path(MESHLARK_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  const fs::path screenshot = artifacts / "gateway-page.png";
  // An old screenshot is removed first, so the exists check can only pass for a new one.
  fs::remove(screenshot);
  const Run shot = browse("--screenshot=" + screenshot.string());
  EXPECT_EQ(shot.status, 0) << shot.err;
  ASSERT_TRUE(fs::exists(screenshot)) << shot.err;
  // More than 1000 bytes rules out an empty or trivial image.
  EXPECT_GT(fs::file_size(screenshot), 1000u);
  std::cout << "Screenshot of the page: " << screenshot.string() << std::endl;
}
