#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meshlark/client/http_client.h"
#include "meshlark/log_lines.h"
#include "meshlark/server/http_server.h"
#include "rns/destination.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/link.h"
#include "support/channel_reader.h"
#include "support/stacks.h"
#include "support/temp_dir.h"

namespace testing_support {

// A server's access line without the time it was written and without the answer's bytes and
// seconds, which vary: "<link> GET /path 200".
std::string without_time_and_figures(std::string_view line);

// Collects the lines the library writes (the server's log on standard output, reports on
// standard error) for as long as it lives. Standard output's lines are kept as written
// (raw_out) and without time and figures (out, and what wait_for_ending looks at).
class CapturedLines {
 public:
  CapturedLines();
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // The first standard-output line that ends with `suffix`, waiting up to `limit`.
  std::optional<std::string> wait_for_ending(const std::string& suffix, std::chrono::milliseconds limit);
  std::vector<std::string> out();
  std::vector<std::string> raw_out();
  std::vector<std::string> err();

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> out_;
  std::vector<std::string> raw_out_;
  std::vector<std::string> err_;
};

// Points HOME at a temporary directory while it lives, so default identity files stay there.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// A body read to its end.
std::string read_body(meshlark::ResponseIO& response);

// Whether a frame an interface sent is a path request.
bool is_path_request(RNS::ByteView frame);

// Two stacks in one process joined by an in-memory interface: a server stack and a client
// stack, with HOME in a temporary directory and the library's lines captured.
class HttpOverMemory : public ::testing::Test {
 protected:
  static constexpr int kPort = 80;

  HttpOverMemory();
  // Over an in-memory link with these figures (faults, for example).
  explicit HttpOverMemory(const RNS::MemoryLinkOptions& link_options);

  // Makes the server (routes are added by the test, then start_server()).
  meshlark::HttpServer& make_server(double request_timeout = 60.0, double read_timeout = 30.0);
  // With these settings; the identity file and the stack are the fixture's.
  meshlark::HttpServer& make_server(meshlark::HttpServer::Options options);
  void start_server();
  std::unique_ptr<meshlark::HttpClient> make_client(double request_timeout = 60.0,
                                                    double read_timeout = 30.0,
                                                    double connect_timeout = 10.0);
  // With these settings, to the server; the stack is the fixture's.
  std::unique_ptr<meshlark::HttpClient> make_client(meshlark::HttpClient::Options options);
  // The links the server logged as connected so far.
  std::size_t links_connected();

  // One request on a new client: status, reason, headers and body.
  struct Reply {
    int status = 0;
    std::string reason;
    meshlark::HeaderMap headers;
    std::string body;
  };
  Reply fetch(std::string_view method, std::string_view path, meshlark::Body body = {});

  TemporaryHome home;
  CapturedLines lines;
  TestStack server_stack;
  TestStack client_stack;
  // The interfaces joining them: first the server's end, then the client's.
  std::pair<std::shared_ptr<RNS::MemoryInterface>, std::shared_ptr<RNS::MemoryInterface>> memory_link;
  std::unique_ptr<meshlark::HttpServer> server;  // goes before the stacks
};

// A link to the server's destination that carries raw bytes, for requests no HttpClient
// would write.
class RawHttpLink {
 public:
  RawHttpLink(RNS::Reticulum& client, const std::string& destination_hash, int port);
  ~RawHttpLink();
  void send(std::string_view bytes, bool end_stream);
  // What the server wrote, once a whole response with a content length is there (or the
  // limit passed).
  std::string response(std::chrono::seconds limit);
  // The first `count` whole responses the server wrote, each with its head; fewer when the
  // limit passed first.
  std::vector<std::string> responses(std::size_t count, std::chrono::seconds limit);
  std::string link_text() const { return link_->to_string(); }
  // Whether the link was closed (by either end) within the limit.
  bool wait_closed(std::chrono::milliseconds limit) const;

 private:
  struct Received {
    std::mutex mutex;
    std::string text;
  };
  std::optional<RNS::Link> link_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::shared_ptr<testing_support::ChannelReader> reader_;
  std::shared_ptr<RNS::RawChannelWriter> writer_;
};

// A server of scripted bytes at the destination "HTTP" + port on a stack, for responses no
// HttpServer would write. Every link gets the script: its pieces in order, each after its pause,
// then the end of the stream it names. What the client sends is read and dropped.
class RawHttpServer {
 public:
  enum class End {
    eof,       // the stream's end, the link staying up
    teardown,  // the link torn down once the pieces were delivered
  };
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  struct Script {
    std::vector<Piece> pieces;
    End end = End::eof;
  };

  RawHttpServer(RNS::Reticulum& stack, int port);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // The script for links established from now on.
  void serve(Script script);
  std::string destination_hash() const;
  // The links established so far.
  std::size_t links() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<RNS::Destination> destination_;
};

}  // namespace testing_support
