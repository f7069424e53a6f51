#include "io/tcp_byte_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "meshlark/errors.h"

namespace meshlark::io {

namespace {

using Clock = std::chrono::steady_clock;

std::string name_of(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return "a TCP peer";
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

}  // namespace

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket, Milliseconds write_timeout)
    : _socket(std::move(socket)),
      _strand(asio::make_strand(_socket.get_executor())),
      _name(name_of(_socket)),
      _writer(*this, write_timeout),
      _linger(_strand) {
  // Writes are direct calls that wait in poll(); reads are the context's.
  _socket.non_blocking(true);
  // Answers leave in whole writes; Nagle's delay would only hold back their last segment.
  _socket.set_option(asio::ip::tcp::no_delay(true));
}

TcpByteStream::~TcpByteStream() = default;

void TcpByteStream::start(std::shared_ptr<StreamReceiver> receiver) {
  {
    std::lock_guard lock(_receiver_mutex);
    _receiver = std::move(receiver);
  }
  asio::post(_strand, [self = shared_from_this()] { self->_read(); });
}

std::shared_ptr<StreamReceiver> TcpByteStream::_receiver_now() {
  std::lock_guard lock(_receiver_mutex);
  return _receiver;
}

void TcpByteStream::resume() {
  asio::post(_strand, [self = shared_from_this()] { self->_offer(); });
}

void TcpByteStream::stop_reading() {
  std::lock_guard lock(_receiver_mutex);
  _receiver.reset();
}

void TcpByteStream::post(std::function<void()> work) {
  asio::post(_strand, [self = shared_from_this(), work = std::move(work)] {
    std::lock_guard lock(self->_receiver_mutex);
    if (self->_receiver) work();
  });
}

void TcpByteStream::post_after(double seconds, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(
      _strand, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([self = shared_from_this(), timer, work = std::move(work)](std::error_code) {
    std::lock_guard lock(self->_receiver_mutex);
    if (self->_receiver) work();
  });
}

// Offers what the receiver refused before, then reads on once it took everything.
void TcpByteStream::_offer() {
  if (_ended) return;
  std::unique_lock lock(_receiver_mutex);
  if (!_receiver) return;
  if (_offered_from < _filled) {
    const ReadableBuffer waiting(_buffer.data() + _offered_from, _filled - _offered_from);
    _offered_from += std::min(_receiver->on_bytes(waiting), waiting.size());
    if (_offered_from < _filled) return;  // refused: the kernel keeps the rest until resume()
  }
  lock.unlock();
  _read();
}

void TcpByteStream::_read() {
  if (_reading || _ended || _offered_from < _filled) return;
  if (_draining) _filled = _offered_from = 0;
  _reading = true;
  _socket.async_read_some(asio::buffer(_buffer),
                          asio::bind_executor(_strand, [self = shared_from_this()](std::error_code error, std::size_t got) {
                            self->_reading = false;
                            if (self->_draining) {
                              self->_drained(error || got == 0);
                              return;
                            }
                            if (error || got == 0) {
                              self->_end(error == asio::error::eof);
                              return;
                            }
                            self->_offered_from = 0;
                            self->_filled = got;
                            self->_offer();
                          }));
}

void TcpByteStream::_drained(bool at_end) {
  if (!at_end) {
    _read();
    return;
  }
  _ended = true;
  _linger.cancel();
  close();
}

void TcpByteStream::_end(bool clean) {
  if (_ended) return;
  _ended = true;
  std::shared_ptr<StreamReceiver> receiver;
  std::lock_guard lock(_receiver_mutex);
  receiver = std::move(_receiver);
  if (receiver) receiver->on_end(clean);
}

void TcpByteStream::close_when_delivered(double timeout) noexcept {
  // The kernel sends what was written before the end of our side; the peer's own end, or the
  // time limit, then closes both ways. Reading on meanwhile keeps unread input from making
  // the kernel reset the connection under what is still on its way.
  try {
    _writer.close();
  } catch (const std::exception&) {
    // Already closed: nothing is on its way.
  }
  asio::post(_strand, [self = shared_from_this(), timeout] {
    self->stop_reading();
    if (self->_ended) {
      self->close();
      return;
    }
    self->_draining = true;
    self->_linger.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout)));
    self->_linger.async_wait([self](std::error_code error) {
      if (!error) self->close();
    });
    self->_offered_from = self->_filled;  // unread input is dropped from here on
    self->_read();
  });
}

void TcpByteStream::close() noexcept {
  // shutdown() wakes a read under way on the strand and a write waiting in poll() on its thread;
  // the descriptor itself is closed with the object, when neither can use it any more.
  ::shutdown(_socket.native_handle(), SHUT_RDWR);
}

std::size_t TcpByteStream::Writer::write(ReadableBuffer data) {
  _taken += data.size();
  if (_gathered.empty() && data.size() >= kGatherSize) {
    _send(data);
    return data.size();
  }
  _gathered.insert(_gathered.end(), data.begin(), data.end());
  if (_gathered.size() >= kGatherSize) {
    _send(_gathered);
    _gathered.clear();
  }
  return data.size();
}

void TcpByteStream::Writer::flush() {
  if (_held || _gathered.empty()) return;
  _send(_gathered);
  _gathered.clear();
}

void TcpByteStream::Writer::close() {
  if (!_gathered.empty()) {
    _send(_gathered);
    _gathered.clear();
  }
  ::shutdown(_stream._socket.native_handle(), SHUT_WR);
}

void TcpByteStream::Writer::_send(ReadableBuffer data) {
  const int descriptor = _stream._socket.native_handle();
  while (!data.empty()) {
    const ssize_t sent = ::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "Sending to " + _stream._name);
    }
    pollfd entry{descriptor, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(_timeout.count()));
    if (ready == 0) throw TimeoutError(_stream._name + " read nothing within the time-out");
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

}  // namespace meshlark::io
