#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "rns/bytes.h"

namespace RNS {

// Reads datagrams from one bound UDP socket on the stack's core thread and hands each to a
// handler with its sender, until closed. The buffer holds one byte more than the largest
// datagram the owner accepts, so a longer one shows as longer (and can be dropped) instead of
// arriving cut to size. A failed read is logged and reading resumes a second later, so a
// persistent error cannot spin the core thread.
class DatagramReceiver {
 public:
  using Handler = std::function<void(ByteView datagram, const asio::ip::udp::endpoint& sender)>;

  // `description` names the socket in log lines.
  DatagramReceiver(asio::ip::udp::socket socket, std::size_t max_datagram, Handler handler, std::string description);
  // Closes the socket; the handler is not called again.
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  void start();
  asio::ip::udp::socket& socket();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sends one datagram without blocking the core thread; false (and nothing sent) when the
// socket's buffer is full or the send failed, with the error in `error`.
bool send_datagram(asio::ip::udp::socket& socket, ByteView datagram, const asio::ip::udp::endpoint& to,
                   std::error_code& error);

}  // namespace RNS
