// Answers whose body travels as one Reticulum resource between meshlark peers on a slow link,
// between two stacks in one process over an in-memory link with a long round trip.
#include <gtest/gtest.h>

#include "meshlark/reticulum/reticulum.h"
#include "rns/crypto/random.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::HttpClient;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

RNS::MemoryLinkOptions slow_link() {
  RNS::MemoryLinkOptions options;
  options.faults.delay = 300ms;  // a round trip past the offer's threshold
  return options;
}

// A body read in pieces that names its length, as a file's does.
class Sized final : public meshlark::Reader {
 public:
  explicit Sized(RNS::Bytes data) : _data(std::move(data)) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t count = std::min(_data.size() - _offset, static_cast<std::size_t>(size < 0 ? 4096 : std::min<std::ptrdiff_t>(size, 4096)));
    meshlark::Bytes piece(_data.begin() + static_cast<std::ptrdiff_t>(_offset), _data.begin() + static_cast<std::ptrdiff_t>(_offset + count));
    _offset += count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _data.size(); }

 private:
  RNS::Bytes _data;
  std::size_t _offset = 0;
};

class ResourceBodies : public HttpOverMemory {
 protected:
  ResourceBodies() : HttpOverMemory(slow_link()) {}

  void serve(const RNS::Bytes& large) {
    make_server();
    server->add_handler("/large", [large](RequestIO&, Response& response, const PathParams&) { response.body(large); });
    server->add_handler(
        "/large", [large](RequestIO&, Response& response, const PathParams&) { response.body(large); }, "HEAD");
    server->add_handler("/file", [large](RequestIO&, Response& response, const PathParams&) {
      response.body(std::shared_ptr<meshlark::Reader>(std::make_shared<Sized>(large)));
    });
    server->add_handler("/small", [](RequestIO&, Response& response, const PathParams&) {
      response.body(meshlark::to_bytes("small"));
    });
    start_server();
  }

  static bool by_resource(const meshlark::HeaderMap& headers) {
    const auto* values = headers.find("rns-resource");
    return values != nullptr && values->size() == 1 && values->front() == "body";
  }
};

}  // namespace

// Large bodies come as a resource, small ones and the answer to HEAD on the stream, one after
// another on the link the client keeps.
TEST_F(ResourceBodies, LargeBodiesComeAsOneResourceOnAKeptLink) {
  const RNS::Bytes large = RNS::Cryptography::random_bytes(40000);
  serve(large);
  auto client = make_client();
  for (int round = 0; round < 2; ++round) {
    auto response = client->request("/large");
    EXPECT_EQ(response->status(), 200);
    EXPECT_TRUE(by_resource(response->headers()));
    EXPECT_EQ(read_body(*response), std::string(large.begin(), large.end()));

    auto file = client->request("/file");
    EXPECT_TRUE(by_resource(file->headers()));
    EXPECT_EQ(read_body(*file), std::string(large.begin(), large.end()));

    auto small = client->request("/small");
    EXPECT_FALSE(by_resource(small->headers()));
    EXPECT_EQ(read_body(*small), "small");

    auto head = client->request("/large", "HEAD");
    EXPECT_EQ(head->status(), 200);
    EXPECT_FALSE(by_resource(head->headers()));
    EXPECT_EQ(read_body(*head), "");
  }
  EXPECT_EQ(links_connected(), 1u);
}

// A body that takes longer to arrive than one read may wait is not cut: its parts arriving
// count as data on its way.
TEST_F(ResourceBodies, ArrivingPartsKeepABodyReadWaiting) {
  const RNS::Bytes large = RNS::Cryptography::random_bytes(400000);
  serve(large);
  HttpClient::Options options;
  options.read_timeout = std::chrono::duration<double>(1.0);
  auto client = make_client(options);
  auto response = client->request("/large");
  EXPECT_TRUE(by_resource(response->headers()));
  EXPECT_EQ(read_body(*response), std::string(large.begin(), large.end()));
}
