#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "interfaces/listener_gate.h"
#include "interfaces/stream_interface.h"

namespace RNS {

// Where local programs meet their shared instance: an abstract unix socket "\0rns/<instance>"
// (the reference's default on Linux) or TCP 127.0.0.1:<port>.
struct SharedInstanceAddress {
  std::optional<std::string> socket_name;  // e.g. "default" -> "\0rns/default"
  std::uint16_t port = 37428;

  std::string socket_path() const { return std::string(1, '\0') + "rns/" + *socket_name; }
  std::string display() const;  // "rns/default" or the port
};

// as RNS/Interfaces/LocalInterface.py
inline constexpr std::uint64_t LOCAL_BITRATE = 1'000'000'000;
inline constexpr std::size_t LOCAL_HW_MTU = 262'144;

// The shared instance's listener. Construction binds, and throws when another instance holds
// the address: that is how a program learns it must attach as a local client instead. It holds
// at most `max_clients` local programs at once; connections beyond are closed as they come.
class LocalServerInterface final : public Interface {
 public:
  // More programs than one machine runs against one instance, and few enough that a runaway
  // cannot take the process's default 1024 file descriptors.
  static constexpr std::size_t DEFAULT_MAX_CLIENTS = 256;

  LocalServerInterface(asio::io_context& context, SharedInstanceAddress address,
                       std::size_t max_clients = DEFAULT_MAX_CLIENTS);
  std::string to_string() const override;
  std::string type_name() const override { return "LocalServerInterface"; }
  void process_outgoing(ByteView raw) override;
  // Local programs connected now.
  std::size_t connections() const { return gate_.connections(); }

 protected:
  void on_attached() override;
  void on_detached() override;

 private:
  void accept();
  void accept_next(const std::error_code& accepted);
  void adopt(StreamInterface::Socket socket, std::string name);

  asio::io_context& context_;
  SharedInstanceAddress address_;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor_;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor_;
  ListenerGate gate_;
  std::uint64_t clients_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The shared instance's end of one local program's connection.
class LocalSpawnedInterface final : public StreamInterface {
 public:
  LocalSpawnedInterface(std::string name, asio::io_context& context, Socket socket, std::string display);
  std::string to_string() const override;
  std::string type_name() const override { return "LocalClientInterface"; }

 protected:
  void on_attached() override;
  void connection_lost() override;

 private:
  std::optional<Socket> pending_;
  std::string display_;
};

// A local program's connection to the shared instance. Construction connects, and throws when
// no shared instance answers. When the instance goes away, the stack is told (links torn down,
// tables cleared) and the interface reconnects, every 8 s as the reference's programs do unless
// the program asks otherwise; before each attempt the program may take the instance's place
// itself, which ends the attempts.
class LocalClientInterface final : public StreamInterface {
 public:
  static constexpr double RECONNECT_WAIT = 8.0;

  struct Events {
    std::function<void()> disappeared;
    std::function<void()> reappeared;  // called `reappear_delay` seconds after reconnecting
    std::function<void()> connected;   // called at each connection, the first one too
    // Asked before each attempt to reconnect; true when the program took the instance's place.
    std::function<bool()> took_over;
  };
  // When it reconnects, as the reference's programs do unless told otherwise.
  struct Timing {
    double first_wait;      // from the loss to the first attempt
    double wait;            // between attempts
    double reappear_delay;  // from reconnecting to the reappeared event
  };
  static constexpr Timing REFERENCE_TIMING{RECONNECT_WAIT, RECONNECT_WAIT, RECONNECT_WAIT + 2};

  LocalClientInterface(asio::io_context& context, SharedInstanceAddress address, Events events,
                       Timing timing = REFERENCE_TIMING);
  std::string to_string() const override;
  std::string type_name() const override { return "LocalClientInterface"; }

 protected:
  void on_attached() override;
  void on_detached() override;
  void connection_lost() override;

 private:
  Socket connect_now();
  void schedule_reconnect(double wait);
  void reconnected();

  SharedInstanceAddress address_;
  Events events_;
  Timing timing_;
  std::optional<Socket> pending_;
  asio::steady_timer timer_;
};

}  // namespace RNS
