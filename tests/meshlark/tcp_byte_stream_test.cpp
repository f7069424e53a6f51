// A byte stream over a TCP connection, as an HTTP session uses it: bytes in order with the
// receiver's back-pressure reaching the peer, writes that wait for a slow reader and fail when
// the stream is closed under them, a half close each way, and a close that lets what was written
// reach the peer first.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "io/tcp_byte_stream.h"
#include "meshlark/errors.h"

using namespace std::chrono_literals;
using meshlark::Bytes;
using meshlark::ReadableBuffer;

namespace {

// Takes bytes up to its budget, refusing the rest until the budget is raised.
class Receiver final : public meshlark::io::StreamReceiver {
 public:
  explicit Receiver(std::size_t budget) : _budget(budget) {}

  std::size_t on_bytes(ReadableBuffer data) override {
    std::lock_guard lock(_mutex);
    const std::size_t taken = std::min(data.size(), _budget - _received.size());
    _received.insert(_received.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    _changed.notify_all();
    return taken;
  }
  void on_end(bool clean) override {
    std::lock_guard lock(_mutex);
    _end = clean ? "clean" : "cut";
    _changed.notify_all();
  }

  void raise_budget(std::size_t budget) {
    std::lock_guard lock(_mutex);
    _budget = budget;
  }
  // Waits (up to 10 s) until `count` bytes arrived, or the end did when `count` is 0.
  Bytes wait_for(std::size_t count) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 10s, [&] { return count ? _received.size() >= count : !_end.empty(); });
    return _received;
  }
  std::string end() {
    std::lock_guard lock(_mutex);
    return _end;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _budget;
  Bytes _received;
  std::string _end;
};

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A stream over one end of a loopback connection, its context run by a thread of its own, and
// the other end as a plain blocking socket the test drives (its reads give up after 10 s).
class TcpByteStream : public ::testing::Test {
 protected:
  TcpByteStream() {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    const timeval limit{10, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    stream = std::make_shared<meshlark::io::TcpByteStream>(acceptor.accept(), 2s);
    work.emplace(io.get_executor());
    runner = std::thread([this] { io.run(); });
  }

  // What the peer reads until the stream's end (or a failure).
  Bytes read_to_end() {
    Bytes got;
    std::array<std::uint8_t, 65536> buffer{};
    std::error_code error;
    for (std::size_t n = peer.read_some(asio::buffer(buffer), error); !error;
         n = peer.read_some(asio::buffer(buffer), error)) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }
  ~TcpByteStream() override {
    stream->close();
    stream.reset();
    work.reset();
    runner.join();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  asio::io_context peer_io;  // never run: the peer's calls are direct
  asio::ip::tcp::socket peer{peer_io};
  std::shared_ptr<meshlark::io::TcpByteStream> stream;
};

}  // namespace

// A receiver that stops taking stops the peer: its bytes stay in the kernel until it can take
// more, then all arrive in order; the peer's end follows the last of them.
TEST_F(TcpByteStream, ReceiverBackPressureReachesThePeer) {
  const Bytes sent = pattern(32 << 20);
  auto receiver = std::make_shared<Receiver>(100000);
  stream->start(receiver);
  bool stalled = false;
  std::thread sending([&] {
    peer.non_blocking(true);
    std::size_t offset = 0;
    while (offset < sent.size()) {
      std::error_code error;
      offset += peer.write_some(asio::buffer(ReadableBuffer(sent).subspan(offset).data(), sent.size() - offset), error);
      if (error != asio::error::would_block) continue;
      if (!stalled) {
        stalled = true;  // the kernel's buffers are full: the receiver holds the peer back
        receiver->raise_budget(sent.size());
        stream->resume();
      }
      pollfd writable{peer.native_handle(), POLLOUT, 0};
      ::poll(&writable, 1, 10000);
    }
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  EXPECT_EQ(receiver->wait_for(sent.size()), sent);
  sending.join();
  EXPECT_TRUE(stalled);
  receiver->wait_for(0);
  EXPECT_EQ(receiver->end(), "clean");
}

// Each side ends its own half: the peer's end reaches the receiver while the stream still
// writes, and the writer's close reaches the peer after what was written.
TEST_F(TcpByteStream, HalfClosesEachWay) {
  auto receiver = std::make_shared<Receiver>(1 << 20);
  stream->start(receiver);
  asio::write(peer, asio::buffer(std::string_view("request")));
  peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  receiver->wait_for(0);
  EXPECT_EQ(receiver->end(), "clean");
  EXPECT_EQ(meshlark::as_text(receiver->wait_for(7)), "request");

  stream->writer().write(meshlark::as_bytes("answer"));
  stream->writer().close();
  EXPECT_EQ(meshlark::as_text(read_to_end()), "answer");
}

// A write waits for a peer that does not read, up to its time limit, and fails at once when the
// stream is closed under it; a close once delivered lets the peer read all that was written.
TEST_F(TcpByteStream, WritesWaitForTheReaderAndEndWithTheStream) {
  auto receiver = std::make_shared<Receiver>(1 << 20);
  stream->start(receiver);
  const Bytes big = pattern(64 << 20);
  EXPECT_THROW(stream->writer().write(big), meshlark::TimeoutError);

  std::thread closing([&] {
    std::this_thread::sleep_for(100ms);
    stream->close();
  });
  EXPECT_THROW(
      {
        for (;;) stream->writer().write(big);
      },
      std::exception);
  closing.join();
  receiver->wait_for(0);
  EXPECT_NE(receiver->end(), "");
}

TEST_F(TcpByteStream, CloseWhenDeliveredKeepsWhatWasWritten) {
  auto receiver = std::make_shared<Receiver>(1 << 20);
  stream->start(receiver);
  const Bytes answer = pattern(3 << 20);
  std::thread writing([&] {
    stream->writer().write(answer);
    stream->writer().flush();
    stream->close_when_delivered(5.0);
  });
  asio::write(peer, asio::buffer(std::string_view("more input")));
  EXPECT_EQ(read_to_end(), answer);
  writing.join();
}

// Work posted for later runs on the stream's thread while it reads, and not once reading stopped.
TEST_F(TcpByteStream, PostedWorkRunsWhileReading) {
  auto receiver = std::make_shared<Receiver>(1 << 20);
  stream->start(receiver);
  std::promise<std::thread::id> ran;
  stream->post_after(0.01, [&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), runner.get_id());
}
