// Several requests per link: what the server answers and reads for each kind of peer, and how
// HttpClient keeps, reuses and gives up links, between two stacks in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshlark/reticulum/reticulum.h"
#include "support/channel_reader.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::HeaderPairs;
using meshlark::HttpClient;
using meshlark::HttpServer;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

class KeepAlive : public HttpOverMemory {
 protected:
  // A server that answers with the request's path and body, counting what it served.
  HttpServer& echo_server(HttpServer::Options options = {}) {
    auto& http = make_server(std::move(options));
    http.set_default_handler([this](RequestIO& request, Response& response, const PathParams&) {
      response.body(meshlark::to_bytes(request.url().path.value_or("") + ":" +
                                       std::string(meshlark::as_text(request.readall()))));
      ++served;
    });
    server->add_handler("/bye", [](RequestIO&, Response& response, const PathParams&) {
      response.header("Connection", "close");
      response.body(meshlark::to_bytes("bye"));
    });
    start_server();
    return http;
  }

  std::atomic<int> served{0};
};

std::string get_line(const std::string& path, const std::string& headers = "connection: keep-alive\r\n") {
  return "GET " + path + " HTTP/1.1\r\nhost: h\r\n" + headers + "\r\n";
}

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

bool has_line(const std::string& response, const std::string& line) {
  return response.find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace

// What the answer says about the link, and whether the server reads a second request on it, for
// each way a peer can ask.
TEST_F(KeepAlive, TheAnswerSaysWhetherTheServerReadsAnotherRequest) {
  echo_server();
  const struct {
    std::string name;
    std::string first;         // the first request's extra header lines
    bool end_stream;           // the peer ends its stream after the first request
    std::string connection;    // the answer's connection header ("" for none)
    std::string keep_alive;    // its keep-alive header ("" for none)
    bool second_answered;
    bool link_ends = false;    // the server ends the link after the answer
  } cases[] = {
      {"asks to keep the link", "connection: keep-alive\r\n", false, "keep-alive", "timeout=60, max=999", true},
      {"asks in other words", "Connection: TE, Keep-Alive\r\n", false, "keep-alive", "timeout=60, max=999",
       true},
      {"predates keep-alive", "", false, "", "", false},
      {"asks to close", "connection: close\r\n", false, "close", "", false, true},
      {"asks for both", "connection: keep-alive, close\r\n", false, "close", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(get_line("/first", c.first), c.end_stream);
    const auto first = raw.responses(1, 10s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(body_of(first[0]), "/first:");
    EXPECT_EQ(has_line(first[0], "connection: " + c.connection), !c.connection.empty()) << first[0];
    EXPECT_EQ(first[0].find("connection:") != std::string::npos, !c.connection.empty()) << first[0];
    EXPECT_EQ(has_line(first[0], "keep-alive: " + c.keep_alive), !c.keep_alive.empty()) << first[0];
    // A peer that predates keep-alive ends the link itself; one that said close is not waited for.
    EXPECT_EQ(raw.wait_closed(c.link_ends ? 10s : 300ms), c.link_ends);
    if (c.link_ends) continue;
    raw.send(get_line("/second"), false);
    const auto both = raw.responses(2, c.second_answered ? 10s : 1s);
    EXPECT_EQ(both.size(), c.second_answered ? 2u : 1u);
    EXPECT_EQ(served.load(), c.second_answered ? 2 : 1);
  }
}

TEST_F(KeepAlive, APeerThatEndsItsStreamAfterTheRequestGetsClose) {
  make_server().set_default_handler([](RequestIO&, Response& response, const PathParams&) {
    std::this_thread::sleep_for(100ms);  // the end of the stream is in before the answer goes
    response.body(meshlark::to_bytes("last"));
  });
  start_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  raw.send(get_line("/"), true);
  const auto answer = raw.responses(1, 10s);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(has_line(answer[0], "connection: close")) << answer[0];
}

TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrderAndNeverMerged) {
  echo_server();
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  raw.send(get_line("/a") +
               "POST /b HTTP/1.1\r\nconnection: keep-alive\r\ncontent-length: 5\r\n\r\nhello" +
               "POST /c HTTP/1.1\r\nconnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
               get_line("/d", "connection: close\r\n") + get_line("/never"),
           false);
  const auto answers = raw.responses(4, 10s);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(raw.responses(5, 1s).size(), 4u);  // nothing is read after the close
  const std::vector<std::string> bodies = {"/a:", "/b:hello", "/c:abc", "/d:"};
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(body_of(answers[i]), bodies[i]);
  EXPECT_TRUE(has_line(answers[3], "connection: close"));
  const auto out = lines.out();
  std::vector<std::string> logged;
  for (const auto& line : out) {
    if (line.ends_with(" 200")) logged.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"GET /a 200", "POST /b 200", "POST /c 200", "GET /d 200"}));
}

TEST_F(KeepAlive, TheServersLimitsEndALink) {
  echo_server({.request_timeout = 1s, .keep_alive_timeout = 0.5s, .max_requests_per_link = 2});
  {
    SCOPED_TRACE("the last request a link may carry is answered with close");
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(get_line("/1") + get_line("/2") + get_line("/3"), false);
    const auto answers = raw.responses(3, 2s);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(has_line(answers[0], "keep-alive: timeout=0, max=1")) << answers[0];  // whole seconds, down
    EXPECT_TRUE(has_line(answers[1], "connection: close")) << answers[1];
  }
  {
    SCOPED_TRACE("a kept link without a next request is closed without a word");
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(get_line("/idle"), false);
    EXPECT_TRUE(raw.wait_closed(10s));
    EXPECT_EQ(raw.responses(2, 0s).size(), 1u);
  }
  {
    SCOPED_TRACE("a next request whose head does not come in time gets 408");
    RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
    raw.send(get_line("/first") + "GET /sec", false);
    const auto answers = raw.responses(2, 10s);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answers[1];
    EXPECT_TRUE(raw.wait_closed(10s));
  }
}

// The idle time runs from the last answer, not from the first: each request moves it.
TEST_F(KeepAlive, AKeptLinkLivesWhileRequestsComeWithinTheIdleTime) {
  echo_server({.keep_alive_timeout = 1500ms});
  RawHttpLink raw(*client_stack, *server->destination_hash(), kPort);
  constexpr std::size_t kRequests = 5;  // 2.5 s in all, well past the idle time
  for (std::size_t i = 0; i < kRequests; ++i) {
    raw.send(get_line("/" + std::to_string(i)), false);
    ASSERT_EQ(raw.responses(i + 1, 5s).size(), i + 1);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(raw.wait_closed(0ms));
  EXPECT_TRUE(raw.wait_closed(5s)) << "closed once idle";
}

TEST_F(KeepAlive, TheClientReusesALinkOnlyWhenTheServerSaidSo) {
  echo_server();
  struct Case {
    std::string name;
    HttpClient::Options options;
    struct Sent {
      std::string path;
      std::optional<HeaderPairs> headers;
      std::string method = "GET";
    };
    std::vector<Sent> requests;
    std::size_t links;
  };
  const std::vector<Case> cases = {
      {"kept", {}, {{"/1", {}}, {"/2", {}}, {"/3", {}}}, 1},
      {"one request per link, as clients that predate keep-alive", {.pool_size = 0}, {{"/1", {}}, {"/2", {}}}, 2},
      {"the client's close", {}, {{"/1", HeaderPairs{{"Connection", "close"}}}, {"/2", {}}}, 2},
      {"the server's close", {}, {{"/bye", {}}, {"/2", {}}}, 2},
      // The answer to HEAD is its head alone (the length of the body it would have), whatever
      // body the handler gave: the next answer on the link starts right after it.
      {"answers to HEAD", {}, {{"/h", {}, "HEAD"}, {"/2", {}}, {"/h2", {}, "HEAD"}, {"/3", {}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = links_connected();
    auto client = make_client(c.options);
    for (const auto& sent : c.requests) {
      auto response = client->request(sent.path, sent.method, sent.headers);
      EXPECT_EQ(response->status(), 200);
      const std::string body = sent.path == "/bye" ? "bye" : sent.path + ":";
      if (sent.method == "HEAD") {
        EXPECT_EQ(response->headers().find("content-length")->front(), std::to_string(body.size()));
        EXPECT_EQ(read_body(*response), "");
      } else {
        EXPECT_EQ(read_body(*response), body);
      }
    }
    EXPECT_EQ(links_connected() - before, c.links);
  }
}

TEST_F(KeepAlive, AClientWithoutKeepAliveSendsWhatItAlwaysSentAndGetsTheAnswerItAlwaysGot) {
  echo_server();
  auto client = make_client({.pool_size = 0});
  auto response = client->get("/old");
  EXPECT_EQ(read_body(*response), "/old:");
  const auto headers = response->headers();
  EXPECT_EQ(headers.find("connection"), nullptr);
  EXPECT_EQ(headers.find("keep-alive"), nullptr);
}

TEST_F(KeepAlive, ClientAgainstAServerThatAnswersOneRequestPerLink) {
  RawHttpServer old_server(*server_stack, kPort);
  old_server.serve({{{"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nold"}}, RawHttpServer::End::eof});
  HttpClient client(std::string_view(old_server.destination_hash()), kPort,
                    HttpClient::Options{.request_timeout = 10s, .stack = client_stack.reticulum.get()});
  for (int i = 0; i < 3; ++i) {
    auto response = client.get("/");
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(read_body(*response), "old");
  }
  EXPECT_EQ(old_server.links(), 3u);
}

namespace {

// A site that answers each request on a link in turn with scripted bytes: the n-th request of a
// link gets `answers[n]`, and a request beyond them makes it tear the link down unanswered.
// `unsolicited`, if any, follows the first answer once that was delivered, while no request is
// outstanding.
class ScriptedSite {
 public:
  struct Script {
    std::vector<std::string> answers;
    std::string unsolicited;
  };

  ScriptedSite(RNS::Reticulum& stack, int port, Script script) {
    _shared->script = std::move(script);
    _destination.emplace(stack, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP",
                         std::vector<std::string>{std::to_string(port)});
    _destination->set_link_established_callback([shared = _shared](RNS::Link link) {
      auto heads = std::make_shared<std::size_t>(0);
      auto writer = std::shared_ptr<RNS::RawChannelWriter>(RNS::Buffer::create_writer(0, link.get_channel()));
      auto reader = testing_support::create_reader(
          link.get_channel(), [shared, link, writer, heads, text = std::make_shared<std::string>()](
                                  std::size_t ready, testing_support::ChannelReader& channel_reader) mutable {
            if (ready == 0) return;
            text->append(meshlark::as_text(channel_reader.read(ready)));
            // One request line per request.
            for (auto line = text->find(" HTTP/1.1\r\n"); line != std::string::npos; line = text->find(" HTTP/1.1\r\n")) {
              text->erase(0, line + 11);
              const std::size_t index = (*heads)++;
              if (index >= shared->script.answers.size()) {
                link.teardown();
                return;
              }
              writer->write(meshlark::as_bytes(shared->script.answers[index]));
              writer->flush();
              if (index == 0 && !shared->script.unsolicited.empty()) shared->send_unsolicited(link, writer);
            }
          });
      std::lock_guard lock(shared->mutex);
      shared->readers.push_back(std::move(reader));
      ++shared->links;
    });
    _destination->accepts_links(true);
    _destination->announce();
  }
  ~ScriptedSite() {
    std::vector<std::thread> senders;
    {
      std::lock_guard lock(_shared->mutex);
      senders.swap(_shared->senders);
    }
    for (auto& sender : senders) sender.join();
  }
  ScriptedSite(const ScriptedSite&) = delete;
  ScriptedSite& operator=(const ScriptedSite&) = delete;

  std::string destination_hash() const { return _destination->hexhash(); }
  int links() const {
    std::lock_guard lock(_shared->mutex);
    return _shared->links;
  }
  // Whether the unsolicited bytes of some link left within the limit.
  bool wait_unsolicited_sent(std::chrono::milliseconds limit) const {
    std::unique_lock lock(_shared->mutex);
    return _shared->sent.wait_for(lock, limit, [this] { return _shared->unsolicited_sent; });
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable sent;
    Script script;
    std::vector<std::shared_ptr<testing_support::ChannelReader>> readers;
    std::vector<std::thread> senders;
    int links = 0;
    bool unsolicited_sent = false;

    // Once the answer was delivered, on a thread of its own (the wait must not hold the stack's
    // callback thread).
    void send_unsolicited(RNS::Link link, std::shared_ptr<RNS::RawChannelWriter> writer) {
      std::lock_guard lock(mutex);
      senders.emplace_back([this, link, writer]() mutable {
        try {
          (void)link.get_channel().wait_idle(10.0);
          writer->write(meshlark::as_bytes(script.unsolicited));
          writer->flush();
        } catch (const std::exception&) {
          // The client ended the link first.
        }
        std::lock_guard sent_lock(mutex);
        unsolicited_sent = true;
        sent.notify_all();
      });
    }
  };
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  std::optional<RNS::Destination> _destination;
};

constexpr std::string_view kKeptAnswer =
    "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nkeep-alive: timeout=60, max=9\r\ncontent-length: 5\r\n\r\nfirst";

}  // namespace

TEST_F(KeepAlive, AReusedLinkThatFailsBeforeTheAnswerIsRetriedOnceForIdempotentRequests) {
  // Keeps its first answer's link, then drops it as the next request arrives, unanswered: as a
  // kept link a server lets go just when a request goes out on it.
  ScriptedSite flaky(*server_stack, kPort, {.answers = {std::string(kKeptAnswer)}});
  const auto client_for = [&] {
    return std::make_unique<HttpClient>(std::string_view(flaky.destination_hash()), kPort,
                                        HttpClient::Options{.request_timeout = 10s,
                                                            .stack = client_stack.reticulum.get()});
  };
  auto client = client_for();
  EXPECT_EQ(read_body(*client->get("/")), "first");
  EXPECT_EQ(read_body(*client->get("/")), "first");  // the kept link dropped it: sent again
  EXPECT_EQ(flaky.links(), 2);

  auto other = client_for();
  EXPECT_EQ(read_body(*other->get("/")), "first");
  auto response = other->post("/", meshlark::to_bytes("once"));  // not sent twice
  EXPECT_THROW((void)response->status(), meshlark::HttpParserError);
  EXPECT_EQ(flaky.links(), 3);
}

TEST_F(KeepAlive, AKeptLinkIsGivenUpBeforeTheServersIdleTimeEnds) {
  echo_server({.keep_alive_timeout = 3s});  // the client keeps it for 2 s of that
  auto client = make_client(HttpClient::Options{});
  EXPECT_EQ(read_body(*client->get("/1")), "/1:");
  EXPECT_EQ(read_body(*client->get("/2")), "/2:");
  EXPECT_EQ(links_connected(), 1u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(read_body(*client->get("/3")), "/3:");
  EXPECT_EQ(links_connected(), 2u);
}

TEST_F(KeepAlive, ThreadsShareTheClientsLinks) {
  echo_server();
  auto client = make_client(HttpClient::Options{});
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [&client, t] {
      int right = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        right += read_body(*client->get(path)) == path + ":" ? 1 : 0;
      }
      return right;
    }));
  }
  for (auto& each : done) EXPECT_EQ(each.get(), kEach);
  EXPECT_LE(links_connected(), static_cast<std::size_t>(kThreads));
}

// An answer on a reused link that is not HTTP ends that exchange at once with the parser's error
// (not a wait for the request's time-out), and the link is not used again.
TEST_F(KeepAlive, AReusedLinkThatAnswersWithSomethingOtherThanHttpFailsAtOnceAndIsNotReused) {
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 5000; ++i) many_lines += "x-line-" + std::to_string(i) + ": y\r\n";
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nupgrade: other\r\nconnection: upgrade\r\n\r\n"},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello!"},
      {"bare line feeds", "HTTP/1.1 200 OK\ncontent-length: 2\n\nok"},
      {"5,000 header lines", many_lines + "\r\n"},
  };
  int port = kPort;
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    ScriptedSite site(*server_stack, ++port, {.answers = {std::string(kKeptAnswer), answer, std::string(kKeptAnswer)}});
    HttpClient client(std::string_view(site.destination_hash()), port,
                      HttpClient::Options{.request_timeout = 10s, .stack = client_stack.reticulum.get()});
    EXPECT_EQ(read_body(*client.get("/")), "first");
    try {
      auto response = client.get("/");
      (void)response->status();
      ADD_FAILURE() << "the answer was taken as HTTP";
    } catch (const meshlark::HttpParserError&) {
      // The exchange ended with the parser's verdict, not a wait for the time-out.
    } catch (const std::exception& error) {
      ADD_FAILURE() << "failed otherwise: " << error.what();
    }
    EXPECT_EQ(read_body(*client.get("/")), "first");  // on a new link
    EXPECT_EQ(site.links(), 2);
  }
}

// Bytes a site sends while no request is outstanding on a kept link end that link: the next
// request goes on a new link and never receives them.
TEST_F(KeepAlive, BytesThatComeWhileNoRequestIsOutstandingEndTheLink) {
  ScriptedSite site(*server_stack, kPort,
                    {.answers = {std::string(kKeptAnswer), std::string(kKeptAnswer)},
                     .unsolicited = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nforged"});
  auto client = std::make_unique<HttpClient>(std::string_view(site.destination_hash()), kPort,
                                             HttpClient::Options{.stack = client_stack.reticulum.get()});
  EXPECT_EQ(read_body(*client->get("/")), "first");
  ASSERT_TRUE(site.wait_unsolicited_sent(10s));
  // The link ends as the bytes arrive; a client that kept it would send the next request on it.
  for (int i = 0; i < 100 && client->is_connected(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_body(*client->get("/")), "first");
  EXPECT_EQ(site.links(), 2);
}
