/*
 * Carries each packet as one UDP datagram over IPv4. Listening binds in the constructor, so a port
 * already taken fails at startup, but the socket is handed to a DatagramReceiver only on attach.
 * Forwarding sends every packet from a separate broadcast-enabled socket to one fixed address.
 * Either part, or both, may be configured; with neither, construction throws.
 */
#include "interfaces/udp_interface.h"

#include <stdexcept>

#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

namespace {

asio::ip::udp::endpoint ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  std::error_code error;
  auto address = asio::ip::make_address_v4(ip, error);
  // Only IPv4 literals are accepted; hostnames and IPv6 addresses throw.
  if (error) throw RuntimeError("\"" + ip + "\" is not an IPv4 address");
  return {address, port};
}

}  // namespace

UdpInterface::UdpInterface(std::string name, asio::io_context& context, UdpSettings settings)
    : Interface(std::move(name)), settings_(std::move(settings)) {
  // A side counts only when both its address and its port are given.
  const bool listens = settings_.listen_ip && settings_.listen_port;
  const bool forwards = settings_.forward_ip && settings_.forward_port;
  if (!listens && !forwards) {
    throw InvalidArgumentError("a UDP interface needs listen_ip and listen_port, forward_ip and forward_port, "
                                "port with either address, or device and port");
  }
  bitrate = BITRATE_GUESS;
  HW_MTU = HW_MTU_BYTES;

  if (listens) {
    auto endpoint = ipv4_endpoint(*settings_.listen_ip, *settings_.listen_port);
    bound_.emplace(context, asio::ip::udp::v4());
    std::error_code error;
    bound_->bind(endpoint, error);
    if (error) throw RuntimeError("Could not bind " + to_string() + ": " + error.message());
    // With port 0 this records the port the kernel chose.
    bound_port_ = bound_->local_endpoint().port();
  }
  if (forwards) {
    forward_to_ = ipv4_endpoint(*settings_.forward_ip, *settings_.forward_port);
    sender_.emplace(context, asio::ip::udp::v4());
    // The broadcast option lets forward_ip be a broadcast address.
    sender_->set_option(asio::socket_base::broadcast(true));
  }
  online = true;
}

std::string UdpInterface::to_string() const {
  // The reference shows the listening address; a send-only interface shows where it sends.
  if (settings_.listen_ip && settings_.listen_port) {
    return "UDPInterface[" + name + "/" + *settings_.listen_ip + ":" +
           std::to_string(bound_port_ != 0 ? bound_port_ : *settings_.listen_port) + "]";
  }
  return "UDPInterface[" + name + "/" + settings_.forward_ip.value_or("") + ":" +
         std::to_string(settings_.forward_port.value_or(0)) + "]";
}

void UdpInterface::on_attached() {
  if (!bound_) return;
  // The bound socket moves into the receiver, and the emptied optional is cleared. Datagrams
  // longer than max_frame_length, or failing datagram_fits, never reach process_incoming.
  receiver_ = std::make_unique<DatagramReceiver>(
      std::move(*bound_), max_frame_length(),
      [this](ByteView datagram, const asio::ip::udp::endpoint&) {
        if (datagram_fits(datagram.size())) process_incoming(datagram);
      },
      to_string());
  bound_.reset();
  receiver_->start();
}

void UdpInterface::on_detached() {
  // Closing the sender makes process_outgoing drop packets after detach through its is_open check.
  receiver_.reset();
  bound_.reset();
  if (sender_) {
    std::error_code ignored;
    sender_->close(ignored);
  }
}

void UdpInterface::process_outgoing(ByteView raw) {
  if (!online || !sender_ || !sender_->is_open()) {
    ++dropped;
    return;
  }
  std::error_code error;
  // A failed send drops the packet. would_block is logged at debug level and any other error at
  // error level. Only successful sends count their unframed bytes.
  if (!send_datagram(*sender_, raw, *forward_to_, error)) {
    ++dropped;
    const int level = error == asio::error::would_block ? LOG_DEBUG : LOG_ERROR;
    log_lazy(level, [&] { return "Could not transmit on " + to_string() + ": " + error.message(); });
    return;
  }
  count_sent(raw.size());
}

}  // namespace RNS
