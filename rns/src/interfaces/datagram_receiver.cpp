/*
 * Reads datagrams in an endless async loop: read, then received, then the handler, then read
 * again. All state lives in a shared State, and each pending receive or retry wait holds a
 * shared_ptr to it. That lets State outlive the DatagramReceiver until those callbacks run. The
 * destructor sets closed, cancels the timer and closes the socket, so late callbacks return
 * without calling the handler. send_datagram is a separate helper that puts a socket into
 * non-blocking mode before sending.
 */
#include "interfaces/datagram_receiver.h"

#include <chrono>

#include <asio/steady_timer.hpp>

#include "rns/log.h"

namespace RNS {

namespace {
constexpr auto kRetryAfterError = std::chrono::seconds(1);
}

struct DatagramReceiver::State : std::enable_shared_from_this<State> {
  // The one spare byte lets a datagram longer than max_datagram show up as max_datagram + 1 bytes.
  State(asio::ip::udp::socket socket, std::size_t max_datagram, Handler handler, std::string description)
      : socket(std::move(socket)),
        buffer(max_datagram + 1),
        retry(this->socket.get_executor()),
        handler(std::move(handler)),
        description(std::move(description)) {}

  void read() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [self = shared_from_this()](const std::error_code& error, std::size_t length) {
                                self->received(error, length);
                              });
  }

  void received(const std::error_code& error, std::size_t length) {
    // closed is tested first: a callback already queued with a success code after destruction must
    // not reach the handler.
    if (closed || error == asio::error::operation_aborted) return;
    // Some systems report a datagram cut to the buffer as an error; it is just too long.
    if (error && error != asio::error::message_size) {
      log_lazy(LOG_ERROR, [&] { return "Reading from " + description + " failed: " + error.message(); });
      retry.expires_after(kRetryAfterError);
      retry.async_wait([self = shared_from_this()](const std::error_code& wait_error) {
        if (!wait_error && !self->closed) self->read();
      });
      return;
    }
    // On message_size the datagram was cut, so the whole buffer is reported. With max_datagram 500
    // the handler sees 501 bytes and can drop the datagram.
    handler(ByteView(buffer.data(), error ? buffer.size() : length), sender);
    // The handler may destroy the receiver; self keeps State alive, and closed stops the loop.
    if (!closed) read();
  }

  asio::ip::udp::socket socket;
  Bytes buffer;
  asio::ip::udp::endpoint sender;
  asio::steady_timer retry;
  Handler handler;
  std::string description;
  bool closed = false;
};

DatagramReceiver::DatagramReceiver(asio::ip::udp::socket socket, std::size_t max_datagram, Handler handler,
                                   std::string description)
    : state_(std::make_shared<State>(std::move(socket), max_datagram, std::move(handler), std::move(description))) {}

DatagramReceiver::~DatagramReceiver() {
  // Setting closed before closing makes completions that were already queued do nothing.
  state_->closed = true;
  state_->retry.cancel();
  std::error_code ignored;
  state_->socket.close(ignored);
}

void DatagramReceiver::start() { state_->read(); }

asio::ip::udp::socket& DatagramReceiver::socket() { return state_->socket; }

bool send_datagram(asio::ip::udp::socket& socket, ByteView datagram, const asio::ip::udp::endpoint& to,
                   std::error_code& error) {
  error.clear();
  // A full send buffer loses the datagram rather than stalling the core thread; UDP may lose it
  // anyway.
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) return false;
  socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, error);
  return !error;
}

}  // namespace RNS
