#pragma once

// A TCP relay that makes the link between two Reticulum stacks as slow as a radio. Each stack
// connects to it with a TCPClientInterface (the reference's TCPServerInterface cannot run at radio
// bitrates: its spawned interfaces lose their hardware MTU), one to each of the relay's two ports,
// and the relay passes their HDLC frames whole, each after its air time at a set bit rate (per
// direction, or shared on a half-duplex medium), one-way latency later, and loses a share of them
// whole. Processes of any implementation can be joined by it, so the reference runs on exactly the
// link meshlark does. A stack that reconnects takes its side over; a frame that finds no one on
// the far side is lost, as on the air.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "interfaces/air_schedule.h"

namespace slow_bench {

struct RelayShape {
  std::uint64_t bitrate = 1200;
  std::chrono::milliseconds latency{0};
  double loss = 0;
  bool half_duplex = false;
  std::uint32_t seed = 1;
};

class ShapedRelay {
 public:
  enum Side { server = 0, client = 1 };

  explicit ShapedRelay(const RelayShape& shape) {
    auto up = std::make_shared<RNS::AirSchedule>(shape.bitrate, 0);
    auto down = shape.half_duplex ? up : std::make_shared<RNS::AirSchedule>(shape.bitrate, 0);
    // Frames from the client's side cross to the server's on `up`, the others on `down`.
    _ends[client] = std::make_shared<End>(_context, std::make_shared<Air>(_context, up, shape, shape.seed));
    _ends[server] = std::make_shared<End>(_context, std::make_shared<Air>(_context, down, shape, shape.seed + 1));
    _ends[client]->far = _ends[server];
    _ends[server]->far = _ends[client];
    for (auto& end : _ends) end->accept();
    _thread = std::thread([this] { _context.run(); });
  }
  ~ShapedRelay() {
    _context.stop();
    _thread.join();
  }
  ShapedRelay(const ShapedRelay&) = delete;
  ShapedRelay& operator=(const ShapedRelay&) = delete;

  // The port the stack on that side connects to.
  int port(Side side) const { return _ends[side]->acceptor.local_endpoint().port(); }

 private:
  using Clock = RNS::AirSchedule::Clock;
  using Frame = std::vector<std::uint8_t>;
  static constexpr std::uint8_t kFlag = 0x7E;
  struct End;

  // One direction's air: frames leave in order once their air time and the latency have passed.
  struct Air : std::enable_shared_from_this<Air> {
    Air(asio::io_context& context, std::shared_ptr<RNS::AirSchedule> schedule_in, const RelayShape& shape_in,
        std::uint32_t seed)
        : schedule(std::move(schedule_in)), shape(shape_in), timer(context), random(seed) {}

    void send(Frame frame, const std::shared_ptr<End>& to) {
      const auto sent = schedule->transmit(frame.size(), Clock::now());
      if (!sent) return;
      if (shape.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < shape.loss) return;
      destination = to;
      due.emplace_back(*sent + shape.latency, std::move(frame));
      if (due.size() == 1) wait();
    }

    void wait() {
      timer.expires_at(due.front().first);
      timer.async_wait([self = shared_from_this()](std::error_code error) {
        if (error) return;
        // Due times never decrease, so frames leave in the order they came.
        while (!self->due.empty() && self->due.front().first <= Clock::now()) {
          if (auto to = self->destination.lock()) to->write(std::move(self->due.front().second));
          self->due.pop_front();
        }
        if (!self->due.empty()) self->wait();
      });
    }

    std::shared_ptr<RNS::AirSchedule> schedule;
    RelayShape shape;
    asio::steady_timer timer;
    std::mt19937 random;
    std::weak_ptr<End> destination;
    std::deque<std::pair<Clock::time_point, Frame>> due;
  };

  // One side: the stack connected there now, and the air its frames cross to the far side.
  struct End : std::enable_shared_from_this<End> {
    End(asio::io_context& context_in, std::shared_ptr<Air> air_in)
        : context(context_in),
          acceptor(context_in, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          air(std::move(air_in)) {}

    void accept() {
      acceptor.async_accept([self = shared_from_this()](std::error_code error, asio::ip::tcp::socket accepted) {
        if (error) return;
        // A stack that reconnects takes the side over, its partial frame gone with the old socket.
        if (self->socket) {
          std::error_code ignored;
          self->socket->close(ignored);
        }
        self->socket = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
        self->partial.clear();
        self->in_frame = false;
        self->writing.clear();
        self->read(self->socket);
        self->accept();
      });
    }

    void read(const std::shared_ptr<asio::ip::tcp::socket>& from) {
      from->async_read_some(asio::buffer(buffer), [self = shared_from_this(), from](std::error_code error, std::size_t n) {
        if (error || from != self->socket) return;
        self->split(n);
        self->read(from);
      });
    }

    // The bytes between two flags make a frame; it goes on the air with its flags.
    void split(std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] != kFlag) {
          if (in_frame) partial.push_back(buffer[i]);
          continue;
        }
        if (in_frame && !partial.empty()) {
          Frame frame{kFlag};
          frame.insert(frame.end(), partial.begin(), partial.end());
          frame.push_back(kFlag);
          air->send(std::move(frame), far.lock());
        }
        partial.clear();
        in_frame = true;
      }
    }

    // One write at a time on the socket, the rest queued behind it.
    void write(Frame frame) {
      if (!socket) return;
      writing.push_back(std::make_shared<Frame>(std::move(frame)));
      if (writing.size() == 1) write_next(socket);
    }

    void write_next(const std::shared_ptr<asio::ip::tcp::socket>& to) {
      const auto frame = writing.front();  // held until the write completes, whatever comes
      asio::async_write(*to, asio::buffer(*frame),
                        [self = shared_from_this(), to, frame](std::error_code error, std::size_t) {
                          if (to != self->socket) return;  // a new connection has the side
                          if (error) {
                            self->writing.clear();
                            return;
                          }
                          self->writing.pop_front();
                          if (!self->writing.empty()) self->write_next(to);
                        });
    }

    asio::io_context& context;
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<Air> air;
    std::weak_ptr<End> far;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::array<std::uint8_t, 4096> buffer{};
    Frame partial;
    bool in_frame = false;
    std::deque<std::shared_ptr<Frame>> writing;
  };

  asio::io_context _context;
  std::array<std::shared_ptr<End>, 2> _ends;
  std::thread _thread;
};

}  // namespace slow_bench
