#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "interfaces/listener_gate.h"
#include "interfaces/stream_interface.h"

namespace RNS {

// as RNS/Interfaces/TCPInterface.py
inline constexpr std::uint64_t TCP_BITRATE_GUESS = 10'000'000;
// A connection whose two ends are loopback addresses never leaves this machine: it takes the
// shared-instance socket's hardware MTU instead of the one the bitrate guess gives (8192), so a
// link between two programs here need not cut its data into 8 KiB packets. Each link's MTU is
// still settled by the reference's rules: a peer on the reference stack answers with its own.
inline constexpr std::size_t TCP_LOOPBACK_HW_MTU = 262'144;

struct TcpClientSettings {
  std::string target_host;
  std::uint16_t target_port = 0;
  bool kiss_framing = false;
  double connect_timeout = 5.0;
  std::optional<int> max_reconnect_tries;  // absent: forever
  std::optional<std::size_t> fixed_mtu;
  // Connect in the constructor, before the stack starts (see connect_blocking); otherwise the
  // first attempt starts once the interface is attached and nothing waits for it.
  bool synchronous_start = true;
};

// A TCP connection to another Reticulum node, reconnecting every 5 s while it is down.
class TcpClientInterface final : public StreamInterface {
 public:
  static constexpr double RECONNECT_WAIT = 5.0;

  TcpClientInterface(std::string name, asio::io_context& context, TcpClientSettings settings);
  std::string to_string() const override;
  std::string type_name() const override { return "TCPClientInterface"; }
  bool wants_tunnel() const override { return !settings_.kiss_framing; }

 protected:
  void on_attached() override;
  void on_detached() override;
  void connection_lost() override;

 private:
  void connect();
  void schedule_reconnect();
  // The first connection is made before the stack starts, as the reference's synchronous start,
  // so the first packets a program sends do not fall on an interface still connecting.
  std::optional<asio::ip::tcp::socket> connect_blocking();

  TcpClientSettings settings_;
  std::optional<asio::ip::tcp::socket> initial_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  int failed_attempts_ = 0;
};

// One accepted connection of a TcpServerInterface; goes away when the peer disconnects.
class TcpSpawnedInterface final : public StreamInterface {
 public:
  TcpSpawnedInterface(std::string name, asio::io_context& context, asio::ip::tcp::socket socket);
  std::string to_string() const override;
  std::string type_name() const override { return "TCPClientInterface"; }

 protected:
  void on_attached() override;
  void connection_lost() override;

 private:
  std::optional<asio::ip::tcp::socket> pending_;
  std::string peer_address_;
  std::uint16_t peer_port_ = 0;
};

struct TcpServerSettings {
  // Connections held at once. Far more peers than a node serves in practice, and few enough
  // that a flood of connections cannot take the process's default 1024 file descriptors.
  static constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 256;

  std::string listen_ip = "0.0.0.0";
  std::uint16_t listen_port = 0;
  bool prefer_ipv6 = false;
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
};

// Listens for TCP connections; each accepted one becomes a TcpSpawnedInterface, up to
// max_connections at once. Connections beyond that are closed as they come.
class TcpServerInterface final : public Interface {
 public:
  TcpServerInterface(std::string name, asio::io_context& context, TcpServerSettings settings);
  std::string to_string() const override;
  std::string type_name() const override { return "TCPServerInterface"; }
  void process_outgoing(ByteView raw) override;
  // The bound port (useful when configured as 0).
  std::uint16_t port() const { return bound_port_; }
  // Connections held now.
  std::size_t connections() const { return gate_.connections(); }

 protected:
  void on_attached() override;
  void on_detached() override;

 private:
  void accept();
  void admit(asio::ip::tcp::socket socket);

  asio::io_context& context_;
  TcpServerSettings settings_;
  asio::ip::tcp::acceptor acceptor_;
  ListenerGate gate_;
  std::uint16_t bound_port_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// TCP_NODELAY and the keepalive settings the reference uses on Linux.
void configure_tcp_socket(asio::ip::tcp::socket& socket);

}  // namespace RNS
