#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "interfaces/datagram_receiver.h"
#include "rns/bytes.h"
#include "rns/interfaces/interface.h"

namespace RNS {

// Where a UDP interface listens and where it sends, with `port` and `device` already resolved.
// A direction is used when both its address and its port are set.
struct UdpSettings {
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
};

// Packets as plain IPv4 UDP datagrams, one packet per datagram, as RNS/Interfaces/UDPInterface.py:
// received on a listening address and sent to a forward address, which may be a broadcast
// address. No peers and no state beyond the two sockets; runs on the stack's core thread.
class UdpInterface final : public Interface {
 public:
  // as RNS/Interfaces/UDPInterface.py
  static constexpr std::uint64_t BITRATE_GUESS = 10'000'000;
  // Not reported to links (neither autoconfigured nor fixed), so links over UDP keep 500 bytes.
  static constexpr std::size_t HW_MTU_BYTES = 1064;

  // Opens and binds the sockets; throws std::runtime_error naming the interface when an address
  // is invalid or the listening port cannot be bound, std::invalid_argument when the settings
  // give neither a complete listening nor a complete forward address.
  UdpInterface(std::string name, asio::io_context& context, UdpSettings settings);

  std::string to_string() const override;
  std::string type_name() const override { return "UDPInterface"; }
  void process_outgoing(ByteView raw) override;

  // The bound listening port (useful when configured as 0), or 0 when not listening.
  std::uint16_t listen_port() const { return bound_port_; }

 protected:
  void on_attached() override;
  void on_detached() override;

 private:
  UdpSettings settings_;
  // Bound in the constructor, read from once attached (when the access code, and so the
  // largest datagram, is known).
  std::optional<asio::ip::udp::socket> bound_;
  std::unique_ptr<DatagramReceiver> receiver_;
  std::optional<asio::ip::udp::socket> sender_;
  std::optional<asio::ip::udp::endpoint> forward_to_;
  std::uint16_t bound_port_ = 0;
};

}  // namespace RNS
