// Large bodies both ways and many clients at once, between two stacks in one process: bodies
// are read while they arrive, through pipes that never hold more than their 64 KiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "rns/identity.h"
#include "support/http_stacks.h"
#include "support/link_pair.h"

using namespace std::chrono_literals;
using namespace testing_support;
using meshlark::PathParams;
using meshlark::RequestIO;
using meshlark::Response;

namespace {

constexpr std::size_t kTenMebibytes = 10u << 20;

// The byte at an offset of the test stream: the same on both sides, without holding it all.
std::uint8_t stream_byte(std::size_t offset) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ULL >> 56);
}

// Serves the test stream, counting what it has produced so far.
class CountingSource : public meshlark::Reader {
 public:
  CountingSource(std::size_t total, std::atomic<std::size_t>& produced) : _total(total), _produced(produced) {}
  meshlark::Bytes read(std::ptrdiff_t size) override {
    const std::size_t at = _produced.load();
    const std::size_t count = std::min(_total - at, size < 0 ? _total : static_cast<std::size_t>(size));
    meshlark::Bytes piece(count);
    for (std::size_t i = 0; i < count; ++i) piece[i] = stream_byte(at + i);
    _produced.store(at + count);
    return piece;
  }
  std::optional<std::size_t> length() override { return _total; }

 private:
  std::size_t _total;
  std::atomic<std::size_t>& _produced;
};

// Checks received pieces against the test stream; returns the count of bytes that matched.
class StreamCheck {
 public:
  void add(meshlark::ReadableBuffer piece) {
    for (const auto byte : piece) _intact = _intact && byte == stream_byte(_count++);
  }
  std::size_t count() const { return _count; }
  bool intact() const { return _intact; }

 private:
  std::size_t _count = 0;
  bool _intact = true;
};

// The most bytes a pipe held, sampled on a thread of its own while it lives.
class PipeWatch {
 public:
  explicit PipeWatch(const meshlark::PipeIO& pipe)
      : _sampler([this, &pipe](std::stop_token stop) {
          while (!stop.stop_requested()) {
            _most.store(std::max(_most.load(), pipe.available()));
            std::this_thread::sleep_for(50us);
          }
        }) {}
  std::size_t most() const { return _most.load(); }

 private:
  std::atomic<std::size_t> _most{0};
  std::jthread _sampler;
};

class Streaming : public HttpOverMemory {};

}  // namespace

TEST_F(Streaming, TenMebibyteUploadIsReadByTheHandlerWhileItArrives) {
  std::atomic<std::size_t> produced{0};
  std::size_t produced_at_first_read = 0;
  std::size_t most_buffered = 0;
  make_server().add_handler(
      "/upload",
      [&](RequestIO& request, Response& response, const PathParams&) {
        StreamCheck check;
        {
          PipeWatch watch(request.buffer());
          for (auto piece = request.read(65536); !piece.empty(); piece = request.read(65536)) {
            if (check.count() == 0) produced_at_first_read = produced.load();
            check.add(piece);
          }
          most_buffered = watch.most();
        }
        response.body(meshlark::to_bytes(std::to_string(check.count()) + (check.intact() ? " intact" : " damaged")));
      },
      "POST");
  start_server();

  auto client = make_client();
  auto response = client->post("/upload", std::make_shared<CountingSource>(kTenMebibytes, produced));
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_body(*response), std::to_string(kTenMebibytes) + " intact");
  EXPECT_LT(produced_at_first_read, kTenMebibytes / 2);  // the handler read while the client still sent
  EXPECT_GT(most_buffered, 0u);
  EXPECT_LE(most_buffered, meshlark::PipeIO::default_capacity);
}

TEST_F(Streaming, TenMebibyteDownloadIsReadByTheClientWhileItArrives) {
  std::atomic<std::size_t> produced{0};
  make_server().add_handler("/download", [&](RequestIO&, Response& response, const PathParams&) {
    response.body(std::make_shared<CountingSource>(kTenMebibytes, produced));
  });
  start_server();

  auto client = make_client();
  auto response = client->get("/download");
  ASSERT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().find("content-length")->front(), std::to_string(kTenMebibytes));
  StreamCheck check;
  std::size_t produced_at_first_read = 0;
  std::size_t most_buffered = 0;
  {
    PipeWatch watch(response->buffer());
    for (auto piece = response->read(65536); !piece.empty(); piece = response->read(65536)) {
      if (check.count() == 0) produced_at_first_read = produced.load();
      check.add(piece);
    }
    most_buffered = watch.most();
  }
  EXPECT_EQ(check.count(), kTenMebibytes);
  EXPECT_TRUE(check.intact());
  EXPECT_LT(produced_at_first_read, kTenMebibytes / 2);  // the server was still sending
  EXPECT_GT(most_buffered, 0u);
  EXPECT_LE(most_buffered, meshlark::PipeIO::default_capacity);
}

TEST_F(Streaming, FiftyClientsInParallelEachGetTheirOwnAnswer) {
  make_server().add_handler("/echo/{n:int}", [](RequestIO& request, Response& response, const PathParams& params) {
    const auto body = request.read();
    response.body(meshlark::to_bytes(std::to_string(std::get<std::int64_t>(params.at("n"))) + ":" +
                                     std::string(meshlark::as_text(body))));
  }, "POST");
  start_server();

  constexpr int kClients = 50;
  std::vector<std::future<std::string>> replies;
  for (int n = 0; n < kClients; ++n) {
    replies.push_back(std::async(std::launch::async, [this, n] {
      auto client = make_client();
      auto response = client->post("/echo/" + std::to_string(n), meshlark::to_bytes("from " + std::to_string(n)));
      return std::to_string(response->status()) + " " + read_body(*response);
    }));
  }
  for (int n = 0; n < kClients; ++n) {
    ASSERT_EQ(replies[n].wait_for(120s), std::future_status::ready);
    EXPECT_EQ(replies[n].get(), "200 " + std::to_string(n) + ":from " + std::to_string(n));
  }
}

namespace {

// 5 % of the frames each way lost, 5 % duplicated and 5 % delivered late.
RNS::MemoryLinkOptions lossy_link() {
  RNS::MemoryLinkOptions options;
  options.faults.drop = 0.05;
  options.faults.duplicate = 0.05;
  options.faults.reorder = 0.05;
  options.faults.seed = 11;
  return options;
}

class LossyStreaming : public HttpOverMemory {
 protected:
  LossyStreaming() : HttpOverMemory(lossy_link()) {}

  // A client with its link up: a lost path request or link request fails one attempt only.
  std::unique_ptr<meshlark::HttpClient> connected_client() {
    for (int attempt = 0;; ++attempt) {
      auto client = make_client(60.0, 30.0, 2.0);
      try {
        client->connect();
        return client;
      } catch (const meshlark::TransportError&) {
        if (attempt == 4) throw;
      }
    }
  }
};

std::string digest_line(meshlark::ReadableBuffer data) {
  return std::to_string(data.size()) + " " + RNS::hexrep(RNS::Identity::full_hash(data));
}

}  // namespace

// Both ways at once: each loss stalls a full window until its retransmission timer fires (about
// 1.2 s here), so one direction alone takes about 16 s; at once they overlap.
TEST_F(LossyStreaming, TenMebibytesEachWayArriveWholeAndEndWhereTheyShould) {
  const meshlark::Bytes payload = pseudo_random_bytes(kTenMebibytes, 3);
  const std::string expected = digest_line(payload);
  make_server().add_handler("/download", [&](RequestIO&, Response& response, const PathParams&) {
    response.body(payload);
  });
  server->add_handler(
      "/upload",
      [](RequestIO& request, Response& response, const PathParams&) {
        response.body(meshlark::to_bytes(digest_line(request.readall())));
      },
      "POST");
  start_server();

  auto uploading = std::async(std::launch::async, [&] {
    auto uploader = connected_client();
    auto upload = uploader->post("/upload", payload);
    return std::to_string(upload->status()) + " " + std::string(meshlark::as_text(upload->readall()));
  });
  auto downloader = connected_client();
  auto download = downloader->get("/download");
  ASSERT_EQ(download->status(), 200);
  meshlark::Bytes received;
  for (auto piece = download->read(65536); !piece.empty(); piece = download->read(65536)) {
    received.insert(received.end(), piece.begin(), piece.end());
  }
  // The empty read, the end of the body, came right after its last byte.
  EXPECT_EQ(digest_line(received), expected);
  ASSERT_EQ(uploading.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(uploading.get(), "200 " + expected);
}
