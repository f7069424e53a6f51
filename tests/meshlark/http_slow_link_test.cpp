// HTTP over a link as slow as a radio, between two stacks in one process: time limits that count
// silence rather than work in flight, answers that leave in as few messages as they can, and path
// requests no faster than the hop can answer them. Rates and limits are scaled down together so
// that each test takes a few seconds: a limit shorter than the transfer stands for the minute
// that a long answer takes on a real radio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "meshlark/event.h"
#include "meshlark/meshlark.h"
#include "rns/packet.h"
#include "support/http_stacks.h"
#include "support/link_pair.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::HttpClient;
using meshlark::HttpServer;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

constexpr int kPort = 80;

// A body of known length read as it is sent, as a file's.
class SizedSource final : public meshlark::Reader {
 public:
  explicit SizedSource(meshlark::Bytes bytes) : _bytes(std::move(bytes)) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t count = std::min(_bytes.size() - _offset, size < 0 ? _bytes.size() : static_cast<std::size_t>(size));
    meshlark::Bytes piece(_bytes.begin() + static_cast<std::ptrdiff_t>(_offset),
                          _bytes.begin() + static_cast<std::ptrdiff_t>(_offset + count));
    _offset += count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _bytes.size(); }

 private:
  meshlark::Bytes _bytes;
  std::size_t _offset = 0;
};

// A server stack and a client stack that a shaped link joins once the server runs, so the client
// has no path yet, as on a first visit. The server answers /bytes/<n> with n incompressible bytes
// read as they are sent, and POST /upload with the count of bytes it read.
class SlowLinkHttp : public ::testing::Test {
 protected:
  void start_server(HttpServer::Options options = {}) {
    options.identity_path = (home.dir() / "server-identity").string();
    options.stack = server_stack.reticulum.get();
    server = std::make_unique<HttpServer>(kPort, std::move(options));
    server->add_handler("/bytes/{size:int}", [](RequestIO&, Response& response, const PathParams& params) {
      const auto size = static_cast<std::size_t>(std::get<std::int64_t>(params.at("size")));
      response.body(std::make_shared<SizedSource>(pseudo_random_bytes(size, 7)));
    });
    server->add_handler(
        "/upload",
        [](RequestIO& request, Response& response, const PathParams&) {
          response.body(meshlark::to_bytes(std::to_string(request.readall().size())));
        },
        "POST");
    server->start();  // its announce reaches nobody yet
  }

  void join(const SlowLink& shape) {
    link = RNS::connect_in_memory(*server_stack, *client_stack, shaped(shape));
  }

  std::unique_ptr<HttpClient> client(HttpClient::Options options = {}) {
    options.identity_path = (home.dir() / "client-identity").string();
    options.stack = client_stack.reticulum.get();
    return std::make_unique<HttpClient>(std::string_view(*server->destination_hash()), kPort, std::move(options));
  }

  TemporaryHome home;
  CapturedLines lines;
  TestStack server_stack;
  TestStack client_stack;
  std::pair<std::shared_ptr<RNS::MemoryInterface>, std::shared_ptr<RNS::MemoryInterface>> link;
  std::unique_ptr<HttpServer> server;  // goes before the stacks
};

// 50 kbit/s: 10 KiB take 1.6 s of air time, longer than every limit below.
const SlowLink kRadio{.bitrate = 50'000, .latency = 20ms};
constexpr std::size_t kLongBody = 10 * 1024;
constexpr double kShortLimit = 0.5;

}  // namespace

// An answer still on its way is never cut by a limit shorter than its delivery: the kept link's
// idle time, the delivery given to an answer that closes the link, the client's wait for each
// piece. The server logs it as answered, and the client reads all of it.
TEST_F(SlowLinkHttp, AnAnswerLongerThanEveryLimitArrivesWhole) {
  start_server({.read_timeout = std::chrono::duration<double>(kShortLimit),
                .keep_alive_timeout = std::chrono::duration<double>(kShortLimit)});
  join(kRadio);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept link" : "link closed after the answer");
    auto fetcher = client({.read_timeout = std::chrono::duration<double>(kShortLimit)});
    meshlark::HeaderPairs headers;
    if (!keep) headers.emplace_back("connection", "close");
    auto response = fetcher->get("/bytes/" + std::to_string(kLongBody), headers);
    ASSERT_EQ(response->status(), 200);
    EXPECT_EQ(response->readall(), pseudo_random_bytes(kLongBody, 7));
  }
}

// A request still on its way is never given up: the client waits for the answer's head while
// its body is being delivered, however much longer than the request time-out that takes.
TEST_F(SlowLinkHttp, ARequestLongerThanTheHeadTimeOutIsAnswered) {
  start_server({.read_timeout = std::chrono::duration<double>(kShortLimit)});
  join(kRadio);
  auto uploader = client({.request_timeout = std::chrono::duration<double>(kShortLimit)});
  auto response = uploader->post("/upload", pseudo_random_bytes(kLongBody, 9));
  ASSERT_EQ(response->status(), 200);
  EXPECT_EQ(std::string(meshlark::as_text(response->readall())), std::to_string(kLongBody));
}

// A peer that goes silent still meets the limits: the client's wait for the head of an answer
// that does not come runs out once the request was delivered.
TEST_F(SlowLinkHttp, ASilentPeerStillTimesOut) {
  start_server();
  meshlark::Event answer;
  server->add_handler("/silent", [&](RequestIO&, Response& response, const PathParams&) {
    (void)answer.wait(30.0);
    response.body(meshlark::to_bytes("late"));
  });
  join(kRadio);
  auto waiter = client({.request_timeout = std::chrono::duration<double>(kShortLimit)});
  auto response = waiter->get("/silent");
  EXPECT_THROW((void)response->status(), meshlark::ReadTimeoutError);
  answer.set();
}

// A small answer read from a source, as a file's, leaves in one channel message: the head
// travels with the body, so the client waits one round trip for it, not two.
TEST_F(SlowLinkHttp, ASmallAnswerIsOneMessage) {
  start_server();
  join(kRadio);
  auto fetcher = client();
  fetcher->connect();
  std::atomic<int> answer_messages{0};
  link.first->set_observer([&](RNS::ByteView frame) {
    const auto packet = RNS::Packet::unpack(frame);
    if (packet && packet->packet_type == RNS::Packet::DATA && packet->context == RNS::Packet::CHANNEL) ++answer_messages;
  });
  auto response = fetcher->get("/bytes/200");
  ASSERT_EQ(response->status(), 200);
  EXPECT_EQ(response->readall().size(), 200u);
  EXPECT_EQ(answer_messages.load(), 1);
}

// A client on a slow hop asks for the path once and waits for the answer, which takes longer
// than the first retry wait on a fast link: one path request per round trip of the hop.
TEST_F(SlowLinkHttp, APathIsAskedForOncePerRoundTripOfTheHop) {
  start_server();
  join({.bitrate = 2400, .latency = 500ms});  // an answer comes about 1.8 s after the request
  std::atomic<int> path_requests{0};
  link.second->set_observer([&](RNS::ByteView frame) {
    if (is_path_request(frame)) ++path_requests;
  });
  client()->connect();
  EXPECT_EQ(path_requests.load(), 1);
}
