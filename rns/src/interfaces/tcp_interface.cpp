/*
 * Makes, accepts and tunes TCP connections, handing each connected socket to the stream layer as a
 * generic socket. A client either connects before the stack starts, blocking with a poll timeout,
 * or asynchronously once attached. After a failed attempt or a lost connection it waits
 * RECONNECT_WAIT seconds and tries again, giving up after max_reconnect_tries when that is set.
 * The server binds and listens in its constructor; once attached it accepts in a loop whose pacing
 * its gate controls. Each admitted socket becomes a spawned interface that copies the listener's
 * IN, OUT, mode and ifac, and reports itself gone when its peer disconnects.
 */
#include "interfaces/tcp_interface.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/connect.hpp>
#include <stdexcept>

#include "rns/error.h"
#include "rns/log.h"
#include "rns/packet.h"

namespace RNS {

namespace {

std::string bracketed(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The native descriptor is released from the TCP socket and owned by a generic stream socket of
// the same family and protocol, so StreamInterface can hold TCP and local sockets alike.
StreamInterface::Socket to_generic(asio::io_context& context, asio::ip::tcp::socket socket) {
  auto endpoint_protocol = socket.local_endpoint().protocol();
  asio::generic::stream_protocol protocol(endpoint_protocol.family(), endpoint_protocol.protocol());
  return StreamInterface::Socket(context, protocol, socket.release());
}

// The result of setsockopt is ignored: an option the kernel rejects leaves that setting as it was.
void set_option(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// bitrate is set before optimise_mtu, because the autoconfigured hardware MTU is the bitrate's
// figure.
void use_tcp_figures(Interface& interface, std::optional<std::size_t> fixed_mtu) {
  interface.bitrate = TCP_BITRATE_GUESS;
  if (fixed_mtu) {
    interface.FIXED_MTU = true;
    interface.HW_MTU = *fixed_mtu;
  } else {
    interface.AUTOCONFIGURE_MTU = true;
    interface.optimise_mtu();
  }
}

// The hardware MTU of one connection: the loopback figure when it never leaves this machine,
// else the bitrate's; a configured MTU stands either way.
void use_connection_figures(Interface& interface, const asio::ip::tcp::socket& socket) {
  // A configured MTU is never replaced by a per-connection figure.
  if (interface.FIXED_MTU) return;
  std::error_code local_error;
  std::error_code remote_error;
  const auto local = socket.local_endpoint(local_error);
  const auto remote = socket.remote_endpoint(remote_error);
  // Running optimise_mtu first means a non-loopback connection, or one whose endpoints cannot be
  // read, gets the bitrate's figure again and does not keep a loopback MTU left by an earlier
  // connection of the same client.
  interface.optimise_mtu();
  if (!local_error && !remote_error && local.address().is_loopback() && remote.address().is_loopback()) {
    interface.HW_MTU = TCP_LOOPBACK_HW_MTU;
  }
}

}  // namespace

// as RNS/Interfaces/TCPInterface.py, TCPClientInterface.set_timeouts_linux
void configure_tcp_socket(asio::ip::tcp::socket& socket) {
  socket.set_option(asio::ip::tcp::no_delay(true));
  int fd = socket.native_handle();
  // Unacknowledged data fails the connection after 24 s. An idle connection is probed after 5 s,
  // then every 2 s, up to 12 times, so a silent peer is dropped after about 5 + 12 × 2 = 29 s.
  set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 24 * 1000);
  set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5);
  set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2);
  set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 12);
}

// ---------------------------------------------------------------------------------------------

TcpClientInterface::TcpClientInterface(std::string name, asio::io_context& context, TcpClientSettings settings)
    : StreamInterface(std::move(name), context, settings.kiss_framing ? Framing::KISS : Framing::HDLC),
      settings_(std::move(settings)),
      resolver_(context),
      timer_(context) {
  // Anything below Packet::MTU could not carry a full packet, so it is rejected at construction.
  if (settings_.fixed_mtu && *settings_.fixed_mtu < Packet::MTU) {
    throw InvalidArgumentError("Configured MTU of " + std::to_string(*settings_.fixed_mtu) + " bytes is too small");
  }
  use_tcp_figures(*this, settings_.fixed_mtu);
  // The socket waits in initial_ until on_attached adopts it.
  if (settings_.synchronous_start) initial_ = connect_blocking();
}

// Each resolved endpoint is tried in order and the first that connects is returned. Failed sockets
// are closed as they go out of scope. nullopt means resolution failed or no endpoint connected.
std::optional<asio::ip::tcp::socket> TcpClientInterface::connect_blocking() {
  std::error_code error;
  asio::ip::tcp::resolver resolver(context_);
  auto endpoints = resolver.resolve(settings_.target_host, std::to_string(settings_.target_port), error);
  if (error) return std::nullopt;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(context_);
    socket.open(entry.endpoint().protocol(), error);
    if (error) continue;
    socket.non_blocking(true, error);
    int fd = socket.native_handle();
    // A non-blocking connect normally returns EINPROGRESS; any other failure moves on to the next
    // endpoint.
    if (::connect(fd, entry.endpoint().data(), static_cast<socklen_t>(entry.endpoint().size())) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd waiting{fd, POLLOUT, 0};
      // The wait is bounded by connect_timeout: 5.0 s gives 5000 ms. A timeout (0) and a poll
      // error (-1) both skip this endpoint.
      if (::poll(&waiting, 1, static_cast<int>(settings_.connect_timeout * 1000)) != 1) continue;
      int failure = 0;
      socklen_t length = sizeof failure;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
      // Writability only means the attempt ended; SO_ERROR tells whether it succeeded.
      if (failure != 0) continue;
    }
    return socket;
  }
  return std::nullopt;
}

std::string TcpClientInterface::to_string() const {
  return "TCPInterface[" + name + "/" + bracketed(settings_.target_host) + ":" + std::to_string(settings_.target_port) + "]";
}

void TcpClientInterface::on_attached() {
  if (!settings_.synchronous_start) {
    connect();
    return;
  }
  // A failed synchronous start counts as the first failed attempt and enters the reconnect loop.
  if (!initial_) {
    log_lazy(LOG_ERROR, [&] { return "Initial connection for " + to_string() + " could not be established"; });
    schedule_reconnect();
    return;
  }
  configure_tcp_socket(*initial_);
  use_connection_figures(*this, *initial_);
  adopt(to_generic(context_, std::move(*initial_)));
  // The moved-from socket leaves the optional engaged, so it is cleared explicitly.
  initial_.reset();
}

// The timer and resolver are cancelled before the base class closes the socket, so no pending
// reconnect or resolve carries on after detach.
void TcpClientInterface::on_detached() {
  timer_.cancel();
  resolver_.cancel();
  StreamInterface::on_detached();
}

void TcpClientInterface::connect() {
  // The socket and the finished flag are shared by the timeout handler and the connect handler. If
  // the timer expires first, closing the socket aborts async_connect, whose error then schedules a
  // reconnect.
  auto socket = std::make_shared<asio::ip::tcp::socket>(context_);
  auto finished = std::make_shared<bool>(false);
  // The connect attempt is bounded like the reference's initial connect timeout.
  timer_.expires_after(std::chrono::milliseconds(static_cast<int>(settings_.connect_timeout * 1000)));
  timer_.async_wait([socket, finished](const std::error_code& error) {
    if (!error && !*finished) {
      std::error_code ignored;
      socket->close(ignored);
    }
  });
  resolver_.async_resolve(
      settings_.target_host, std::to_string(settings_.target_port),
      [this, socket, finished](const std::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
        if (detached) return;
        if (error) {
          *finished = true;
          timer_.cancel();
          log_lazy(LOG_ERROR, [&] { return "Could not resolve " + settings_.target_host + " for " + to_string(); });
          schedule_reconnect();
          return;
        }
        asio::async_connect(*socket, results, [this, socket, finished](const std::error_code& connect_error,
                                                                       const asio::ip::tcp::endpoint&) {
          *finished = true;
          timer_.cancel();
          if (detached) return;
          if (connect_error) {
            log_lazy(LOG_DEBUG, [&] { return "Connection attempt for " + to_string() + " failed: " + connect_error.message(); });
            schedule_reconnect();
            return;
          }
          configure_tcp_socket(*socket);
          use_connection_figures(*this, *socket);
          // Resetting the count on success gives each outage its own budget of
          // max_reconnect_tries.
          failed_attempts_ = 0;
          adopt(to_generic(context_, std::move(*socket)));
          log_lazy(LOG_VERBOSE, [&] { return to_string() + " is connected"; });
        });
      });
}

void TcpClientInterface::schedule_reconnect() {
  ++failed_attempts_;
  // connection_lost resets the count to 0 before calling this. With max_reconnect_tries 3,
  // failures 1 to 3 wait 5 s and retry, and failure 4 (4 > 3) gives up. With 0, a lost connection
  // gives up at once.
  if (settings_.max_reconnect_tries && failed_attempts_ > *settings_.max_reconnect_tries) {
    log_lazy(LOG_ERROR, [&] { return "Max reconnection attempts reached for " + to_string(); });
    gone();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(static_cast<int>(RECONNECT_WAIT * 1000)));
  timer_.async_wait([this](const std::error_code& error) {
    // The handler gets an error when the wait is cancelled by on_detached or replaced by a later
    // expires_after.
    if (!error && !detached) connect();
  });
}

void TcpClientInterface::connection_lost() {
  log_lazy(LOG_WARNING, [&] { return "The socket for " + to_string() + " was closed, attempting to reconnect..."; });
  failed_attempts_ = 0;
  schedule_reconnect();
}

// ---------------------------------------------------------------------------------------------

TcpSpawnedInterface::TcpSpawnedInterface(std::string name, asio::io_context& context, asio::ip::tcp::socket socket)
    : StreamInterface(std::move(name), context, Framing::HDLC) {
  std::error_code error;
  auto remote = socket.remote_endpoint(error);
  // If the peer has already gone, the address stays empty and the port 0, which is what to_string
  // then shows.
  if (!error) {
    peer_address_ = remote.address().to_string();
    peer_port_ = remote.port();
  }
  use_tcp_figures(*this, std::nullopt);
  // The socket is only tuned and adopted in on_attached.
  pending_.emplace(std::move(socket));
}

std::string TcpSpawnedInterface::to_string() const {
  return "TCPInterface[" + name + "/" + bracketed(peer_address_) + ":" + std::to_string(peer_port_) + "]";
}

void TcpSpawnedInterface::on_attached() {
  configure_tcp_socket(*pending_);
  use_connection_figures(*this, *pending_);
  adopt(to_generic(context_, std::move(*pending_)));
  pending_.reset();
}

void TcpSpawnedInterface::connection_lost() {
  log_lazy(LOG_VERBOSE, [&] { return "Client disconnected: " + to_string(); });
  // Deferred: the transport must not lose the interface while it is being called.
  asio::post(context_, [self = shared_from_this()] { static_cast<TcpSpawnedInterface&>(*self).gone(); });
}

// ---------------------------------------------------------------------------------------------

TcpServerInterface::TcpServerInterface(std::string name, asio::io_context& context, TcpServerSettings settings)
    : Interface(std::move(name)),
      context_(context),
      settings_(std::move(settings)),
      acceptor_(context),
      gate_(context, settings_.max_connections) {
  // open and listen throw on failure; a bind failure throws a RuntimeError naming this interface.
  // With listen_port 0 the kernel picks a port, which bound_port_ records.
  use_tcp_figures(*this, std::nullopt);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(settings_.listen_ip), settings_.listen_port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  std::error_code error;
  acceptor_.bind(endpoint, error);
  if (error) {
    throw RuntimeError("Could not bind " + to_string() + ": " + error.message());
  }
  acceptor_.listen();
  bound_port_ = acceptor_.local_endpoint().port();
  online = true;
}

std::string TcpServerInterface::to_string() const {
  // Before a successful bind, bound_port_ is 0, so the configured port is shown, as in the bind
  // error message.
  return "TCPServerInterface[" + name + "/" + bracketed(settings_.listen_ip) + ":" +
         std::to_string(bound_port_ != 0 ? bound_port_ : settings_.listen_port) + "]";
}

// The listener sends nothing itself; its accepted connections do.
void TcpServerInterface::process_outgoing(ByteView) {}

void TcpServerInterface::on_attached() { accept(); }

void TcpServerInterface::on_detached() {
  *alive_ = false;
  gate_.stop();
  std::error_code ignored;
  acceptor_.close(ignored);
}

void TcpServerInterface::accept() {
  // Each completion admits the socket when there is no error, then passes the error to the gate
  // along with the continuation that starts the next accept.
  acceptor_.async_accept([this, alive = alive_](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (!*alive || detached) return;
    if (!error) admit(std::move(socket));
    gate_.accept_next(error, *this, [this, alive] {
      if (*alive && !detached) accept();
    });
  });
}

void TcpServerInterface::admit(asio::ip::tcp::socket socket) {
  auto slot = gate_.admit(*this);
  // An empty slot means the gate refuses the connection, so the socket is closed at once.
  if (!slot) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto spawned = std::make_shared<TcpSpawnedInterface>("Client on " + name, context_, std::move(socket));
  // The listener's settings are copied before spawned() hands the interface on. The slot stays
  // with the connection until close_socket releases it.
  spawned->IN = IN;
  spawned->OUT = OUT;
  spawned->mode = mode;
  spawned->ifac = ifac;
  spawned->parent_interface = weak_from_this();
  spawned->accepted_from_listener(std::move(slot));
  log_lazy(LOG_VERBOSE, [&] { return "Accepted connection " + spawned->to_string(); });
  this->spawned(std::move(spawned));
}

}  // namespace RNS
