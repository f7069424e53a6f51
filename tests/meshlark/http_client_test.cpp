// HttpClient against an HttpServer on a second in-process stack: connecting, links per request,
// the host header, and the bounded waits that end in TransportErrors of their own types.
#include <gtest/gtest.h>

#include "meshlark/event.h"
#include "meshlark/io/pipe_io.h"
#include "meshlark/reticulum/reticulum.h"
#include "rns/transport.h"
#include "support/async_wait.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;
using meshlark::TransportError;

namespace {

// Adds nothing to HttpOverMemory; these tests use its two stacks, memory link and helpers as they
// are.
class Client : public HttpOverMemory {};

// Polls every 10 ms; since has_path is checked before the deadline, a path found on the last poll
// still counts.
bool path_known_within(RNS::Reticulum& stack, const meshlark::Bytes& destination, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!RNS::Transport::has_path(stack, destination)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The message of the TransportError the action throws, which must be an Expected.
template <typename Expected>
std::string what_of(const std::function<void()>& action) {
  // Catching Expected first returns its message; a TransportError of another type returns a text
  // that cannot equal the expected message, and any other exception escapes to fail the test.
  try {
    action();
  } catch (const Expected& error) {
    return error.what();
  } catch (const TransportError& error) {
    return std::string("a TransportError of another type: ") + error.what();
  }
  return "no TransportError";
}

}  // namespace

// Construction only parses the hash, so a bad one fails at once with InvalidValueError: an odd
// digit count, non-hex digits and an embedded space are each refused.
TEST(ClientConstruction, DestinationHashFromHexInEitherCaseOrBytes) {
  TemporaryHome home;
  const meshlark::Bytes bytes = {0xab, 0xcd, 0x01};
  // Nothing is opened, so no stack is needed until connect.
  EXPECT_NO_THROW(meshlark::HttpClient("ABCD01", 80));
  EXPECT_EQ(meshlark::reticulum::bytes_from_hex("ABcd01"), bytes);
  for (const std::string bad : {"abc", "zz", "ab cd"}) {
    EXPECT_THROW(meshlark::HttpClient(std::string_view(bad), 80), meshlark::InvalidValueError) << bad;
  }
}

// The handler echoes the path; counting distinct link ids in the Connected: log lines shows GET,
// DELETE and PUT all went over one link.
TEST_F(Client, ConnectsOnFirstRequestAndReusesTheLinkTheServerKeeps) {
  make_server().set_default_handler([](RequestIO& request, Response& response, const PathParams&) {
    response.body(meshlark::to_bytes(request.url().path.value_or("")));
  });
  start_server();
  auto client = make_client();
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(read_body(*client->get("/one")), "/one");
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(read_body(*client->delete_("/two")), "/two");
  EXPECT_EQ(read_body(*client->put("/three", meshlark::to_bytes("x"))), "/three");
  client->close();
  client->close();  // nothing held: nothing to do
  EXPECT_FALSE(client->is_connected());

  std::set<std::string> links;
  for (const auto& line : lines.out()) {
    // What follows the 11 characters of "Connected: " names the link, and the set counts each link
    // once.
    if (line.starts_with("Connected: ")) links.insert(line.substr(11));
  }
  EXPECT_EQ(links.size(), 1u);
}

// The server joins every host value with semicolons, so a single trailing semicolon means exactly
// one Host field. Without headers the client sends the destination hash; a given host field is
// sent as written, whichever case its name has.
TEST_F(Client, HostHeaderIsTheLowerCaseEntryOrTheDestinationHash) {
  make_server().set_default_handler([](RequestIO& request, Response& response, const PathParams&) {
    const auto headers = request.headers();
    std::string text;
    for (const auto& value : *headers.find("host")) text += value + ";";
    response.body(meshlark::to_bytes(text));
  });
  start_server();
  const std::string hash = *server->destination_hash();
  struct Case {
    std::optional<meshlark::HeaderPairs> headers;
    std::string received;
  };
  const std::vector<Case> cases = {
      {std::nullopt, hash + ";"},
      {meshlark::HeaderPairs{{"host", "example.org"}}, "example.org;"},
      // One Host, in whatever case the caller wrote it: a request with two is refused.
      {meshlark::HeaderPairs{{"Host", "capitalised.org"}}, "capitalised.org;"},
  };
  for (const auto& c : cases) {
    auto client = make_client();
    EXPECT_EQ(read_body(*client->request("/", "GET", c.headers)), c.received);
  }
}

// Each wait ends in its own TransportError type and message: the status line, body data, the path,
// and the link.
TEST_F(Client, WaitsEndInTransportErrors) {
  // The handler thread outlives this body (the server goes with the fixture), so what it waits
  // on is shared with it, not borrowed from this frame.
  auto release = std::make_shared<meshlark::Event>();
  auto stalled_body = std::make_shared<meshlark::PipeIO>();
  make_server().add_handler("/silent",
                            [release](RequestIO&, Response&, const PathParams&) { release->wait(10.0); });
  server->add_handler("/stalls", [&](RequestIO&, Response& response, const PathParams&) {
    response.body(stalled_body);  // headers go out, then the body waits for bytes that never come
  });
  start_server();
  // Releases the silent handler and closes the pipe, so the server's handler threads can finish
  // before the fixture stops the server.
  meshlark::test::OnExit unblock([&] {
    release->set();
    stalled_body->close();
  });

  // The silent handler waits up to 10 s, far past this client's limits, so no status line arrives
  // in time.
  auto client = make_client(0.3, 0.3);
  auto silent = client->get("/silent");
  EXPECT_EQ(what_of<meshlark::ReadTimeoutError>([&] { (void)silent->status(); }),
            "Timeout waiting for the status line");

  // The headers go out at once, so the status arrives; the body never does, so read ends with its
  // own timeout.
  auto patient = make_client(5.0, 0.3);
  auto stalls = patient->get("/stalls");
  EXPECT_EQ(stalls->status(), 200);
  EXPECT_EQ(what_of<meshlark::ReadTimeoutError>([&] { (void)stalls->read(); }), "Timeout waiting for body data");

  // Sixteen bytes of 0x42 name a destination nobody announced, so the wait for its path runs out.
  auto nowhere = std::make_unique<meshlark::HttpClient>(meshlark::Bytes(16, 0x42), kPort, std::nullopt, 0.3, 60.0,
                                                        30.0, client_stack.reticulum.get());
  EXPECT_EQ(what_of<meshlark::PathNotFoundError>([&] { nowhere->connect(); }), "Timeout waiting for path to server");
  EXPECT_FALSE(nowhere->is_connected());

  // After stop the path is still known, so the failure is the link's ConnectTimeoutError, not a
  // path error.
  server->stop();  // the path stays known, but links are refused
  auto refused = make_client(60.0, 30.0, 0.5);
  EXPECT_EQ(what_of<meshlark::ConnectTimeoutError>([&] { (void)refused->get("/"); }), "Connection timeout");
  EXPECT_FALSE(refused->is_connected());
}

// Three fetches over a known path must send no path request, as counted on the memory link; a
// client for port kPort + 1 with the server's hash is refused with DestinationMismatchError.
TEST_F(Client, AKnownPathIsUsedAsItIsAndTheHashMustNameThePort) {
  make_server().set_default_handler([](RequestIO&, Response&, const PathParams&) {});
  start_server();
  const auto hash = meshlark::reticulum::bytes_from_hex(*server->destination_hash());
  ASSERT_TRUE(path_known_within(*client_stack, hash, 10s)) << "the server's announce at start";
  std::atomic<int> path_requests{0};
  memory_link.second->set_observer([&](RNS::ByteView frame) { path_requests += is_path_request(frame) ? 1 : 0; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch("GET", "/").status, 200);
  EXPECT_EQ(path_requests.load(), 0);

  meshlark::HttpClient other_port(hash, kPort + 1, std::nullopt, 60.0, 60.0, 30.0, client_stack.reticulum.get());
  EXPECT_EQ(what_of<meshlark::DestinationMismatchError>([&] { other_port.connect(); }),
            "Destination " + *server->destination_hash() + " is not the server's HTTP port 81");
  EXPECT_FALSE(other_port.is_connected());
}

// The client's stack starts unjoined, so its first path request goes nowhere; the stacks are
// joined 200 ms into the wait, and the page comes only if the client asks for the path again.
TEST_F(Client, WaitingForAPathAsksAgain) {
  make_server().set_default_handler([](RequestIO&, Response& response, const PathParams&) {
    response.body(meshlark::to_bytes("found"));
  });
  start_server();
  TestStack unreachable_at_first;  // heard no announce, and its first request goes nowhere
  meshlark::HttpClient client(std::string_view(*server->destination_hash()), kPort, std::nullopt, 20.0, 60.0, 30.0,
                              unreachable_at_first.reticulum.get());
  // Runs on another thread because get blocks in the path wait while the test joins the stacks.
  auto body = std::async(std::launch::async, [&] { return read_body(*client.get("/")); });
  std::this_thread::sleep_for(200ms);
  RNS::connect_in_memory(*server_stack, *unreachable_at_first);
  // kHang bounds the wait, so a client that never asks again fails here instead of hanging.
  ASSERT_TRUE(meshlark::test::finished(body, meshlark::test::kHang));
  EXPECT_EQ(body.get(), "found");
}

// The 4 MiB body is far more than one read; dropping the response and client unread must still
// leave the server free, so the next fetch gets the whole body and the server counts two requests.
TEST_F(Client, DroppingAnUnreadResponseReleasesTheLink) {
  std::atomic<std::size_t> served{0};
  make_server().set_default_handler([&](RequestIO&, Response& response, const PathParams&) {
    response.body(meshlark::Bytes(4u << 20, 'x'));
    ++served;
  });
  start_server();
  {
    auto client = make_client();
    auto response = client->get("/big");
    EXPECT_EQ(response->status(), 200);
  }  // neither the response nor the client is needed any more
  auto reply = fetch("GET", "/after");
  EXPECT_EQ(reply.body.size(), 4u << 20);
  EXPECT_EQ(served.load(), 2u);
}

// Each case plays a script from a raw server and records "<status> <body>" or where the failure
// came. Reading 4 bytes at a time keeps what arrived before a cut: after chunk 5 "hello", a chunk
// of hex 10, 16 bytes, breaks off after "abc".
TEST_F(Client, ResponsesThatAreNotWholeFailTheCallerAndInterimOnesAreSkipped) {
  using End = RawHttpServer::End;
  RawHttpServer raw(*server_stack, kPort);
  const std::string head_over_limit =
      "HTTP/1.1 200 OK\r\nX: " + std::string(meshlark::HttpParser::max_head_bytes, 'v') + "\r\n\r\n";
  const struct {
    std::string name;
    RawHttpServer::Script script;
    std::string outcome;  // "<status> <body>", or where and how the caller's calls failed
    std::string method = "GET";
  } cases[] = {
      {"body cut, then the end of the stream",
       {{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789"}}, End::eof},
       "read failed after 0123456789: HTTP message cut short: the input ended inside its body"},
      {"body cut, then the link torn down",
       {{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789"}}, End::teardown},
       "read failed after 0123456789: HTTP message cut short: the input ended inside its body"},
      {"chunked body cut",
       {{{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"}}, End::eof},
       "read failed after helloabc: HTTP message cut short: the input ended inside its body"},
      {"head cut", {{{"HTTP/1.1 200 OK\r\ncontent-le"}}, End::eof},
       "status failed: HTTP message cut short: the input ended inside its head"},
      {"no response at all", {{}, End::eof}, "status failed: The input ended before a response arrived"},
      {"head over the limit", {{{head_over_limit}}, End::eof},
       "status failed: Message head exceeds 65536 bytes"},
      {"two content lengths",
       {{{"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nx"}}, End::eof},
       "status failed: Invalid HTTP message (HPE_UNEXPECTED_CONTENT_LENGTH): Duplicate Content-Length"},
      {"bad character in a header value", {{{"HTTP/1.1 200 OK\r\nx: a\x01b\r\n\r\n"}}, End::eof},
       "status failed: Invalid HTTP message (HPE_INVALID_HEADER_TOKEN): Invalid header value char"},
      {"a Host field in an answer is just a field",
       {{{"HTTP/1.1 200 OK\r\nhost: elsewhere\r\ncontent-length: 2\r\n\r\nok"}}, End::eof},
       "200 ok"},
      {"a blank before the colon",
       {{{"HTTP/1.1 200 OK\r\nx-a : 1\r\ncontent-length: 2\r\n\r\nok"}}, End::eof},
       "status failed: Invalid header field name: \"x-a \""},
      {"a folded field line",
       {{{"HTTP/1.1 200 OK\r\nx-a: 1\r\n 2\r\ncontent-length: 2\r\n\r\nok"}}, End::eof},
       "status failed: Header field x-a is folded onto a second line (obs-fold)"},
      {"switching protocols", {{{"HTTP/1.1 101 Switching Protocols\r\n\r\n"}}, End::eof},
       "status failed: Unexpected 101 response: switching protocols is not supported"},
      {"interim, then the final response a moment later",
       {{{"HTTP/1.1 100 Continue\r\n\r\n"}, {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfinal", 300ms}},
        End::eof},
       "200 final"},
      {"the answer to HEAD: its head alone, whatever length it names",
       {{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n"}}, End::eof},
       "200 ",
       "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw.serve(c.script);
    meshlark::HttpClient client(std::string_view(raw.destination_hash()), kPort, std::nullopt, 10.0, 10.0, 10.0,
                                client_stack.reticulum.get());
    auto response = client.request("/", c.method);
    std::string outcome;
    try {
      const int status = response->status();
      std::string body;
      try {
        // An empty piece marks the end; the inner catch keeps the text read before a failure in
        // the outcome.
        for (auto piece = response->read(4); !piece.empty(); piece = response->read(4)) body += meshlark::as_text(piece);
        outcome = std::to_string(status) + " " + body;
      } catch (const meshlark::HttpParserError& error) {
        outcome = "read failed after " + body + ": " + error.what();
      }
    } catch (const meshlark::HttpParserError& error) {
      outcome = std::string("status failed: ") + error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}
