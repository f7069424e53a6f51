#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "io/byte_stream.h"

namespace meshlark::io {

// A ByteStream over a connected TCP socket. Reading runs on the socket's io_context (through a
// strand of its own, so any number of threads may run the context): one read is outstanding at
// a time, and none while the receiver has refused bytes, so a receiver that cannot take more
// leaves them in the kernel, whose full buffer stops the peer. Writing is direct on the writer's
// thread: a write waits, up to `write_timeout` without progress, only while the kernel's send
// buffer is full.
class TcpByteStream final : public ByteStream, public std::enable_shared_from_this<TcpByteStream> {
 public:
  using Milliseconds = std::chrono::milliseconds;

  TcpByteStream(asio::ip::tcp::socket socket, Milliseconds write_timeout);
  ~TcpByteStream() override;
  TcpByteStream(const TcpByteStream&) = delete;
  TcpByteStream& operator=(const TcpByteStream&) = delete;

  void start(std::shared_ptr<StreamReceiver> receiver) override;
  void resume() override;
  void stop_reading() override;
  void post(std::function<void()> work) override;
  void post_after(double seconds, std::function<void()> work) override;

  [[nodiscard]] StreamWriter& writer() override { return _writer; }
  void close_when_delivered(double timeout) noexcept override;
  void close() noexcept override;

  [[nodiscard]] std::string describe() const override { return _name; }

 private:
  class Writer final : public StreamWriter {
   public:
    Writer(TcpByteStream& stream, Milliseconds timeout) : _stream(stream), _timeout(timeout) {}
    std::size_t write(ReadableBuffer data) override;
    void flush() override;
    void close() override;
    void hold_flushes(bool held) override { _held = held; }
    [[nodiscard]] std::size_t bytes_taken() const noexcept override { return _taken; }

   private:
    // Larger pieces go at once; smaller ones wait for the next flush, so a head leaves whole.
    static constexpr std::size_t kGatherSize = 16384;
    void _send(ReadableBuffer data);

    TcpByteStream& _stream;
    const Milliseconds _timeout;
    Bytes _gathered;
    bool _held = false;
    std::size_t _taken = 0;
  };

  // The strand's.
  void _read();
  void _offer();
  void _end(bool clean);
  // A read while closing: its bytes are dropped, and the stream closes at the peer's end.
  void _drained(bool at_end);
  // The receiver, unless reading stopped; deliveries hold `_receiver_mutex` so stop_reading()
  // from another thread returns only after one under way.
  std::shared_ptr<StreamReceiver> _receiver_now();

  asio::ip::tcp::socket _socket;
  asio::strand<asio::any_io_executor> _strand;
  const std::string _name;
  Writer _writer;

  // The strand's.
  std::array<std::uint8_t, 16384> _buffer{};
  std::size_t _offered_from = 0;  // what the receiver refused: _buffer[_offered_from, _filled)
  std::size_t _filled = 0;
  bool _reading = false;  // a read is outstanding
  bool _ended = false;
  bool _draining = false;  // closing once delivered: input is read and dropped
  asio::steady_timer _linger;  // the limit of the closing

  std::recursive_mutex _receiver_mutex;
  std::shared_ptr<StreamReceiver> _receiver;
};

}  // namespace meshlark::io
