#include "interfaces/local_interface.h"

#include <stdexcept>

#include <asio/post.hpp>

#include "interfaces/tcp_interface.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

namespace {

// Moves the native handle into a generic stream socket with the same family and protocol, so
// StreamInterface handles unix and TCP sockets alike.
template <typename Native>
StreamInterface::Socket to_generic(asio::io_context& context, Native socket) {
  auto protocol = socket.local_endpoint().protocol();
  return StreamInterface::Socket(context, asio::generic::stream_protocol(protocol.family(), protocol.protocol()),
                                 socket.release());
}

// Because AUTOCONFIGURE_MTU is set here, a later optimise_mtu at this bitrate of 1,000,000,000
// would take its 524,288 branch.
void use_local_figures(Interface& interface) {
  interface.bitrate = LOCAL_BITRATE;
  interface.HW_MTU = LOCAL_HW_MTU;
  interface.AUTOCONFIGURE_MTU = true;
}

}  // namespace

std::string SharedInstanceAddress::display() const {
  return socket_name ? "rns/" + *socket_name : std::to_string(port);
}

// ---------------------------------------------------------------------------------------------

LocalServerInterface::LocalServerInterface(asio::io_context& context, SharedInstanceAddress address,
                                           std::size_t max_clients)
    : Interface("Reticulum"), context_(context), address_(std::move(address)), gate_(context, max_clients) {
  role = Role::LOCAL_SERVER;
  bitrate = LOCAL_BITRATE;
  // Each step runs only if the previous one succeeded, so the first error is kept and thrown
  // below.
  std::error_code error;
  if (address_.socket_name) {
    unix_acceptor_.emplace(context_);
    asio::local::stream_protocol::endpoint endpoint(address_.socket_path());
    unix_acceptor_->open(endpoint.protocol(), error);
    if (!error) unix_acceptor_->bind(endpoint, error);
    if (!error) unix_acceptor_->listen(asio::socket_base::max_listen_connections, error);
  } else {
    tcp_acceptor_.emplace(context_);
    // The TCP listener binds only to the loopback address.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), address_.port);
    tcp_acceptor_->open(endpoint.protocol(), error);
    // reuse_address lets the port be bound again while earlier connections to it are still in
    // TIME_WAIT.
    if (!error) tcp_acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) tcp_acceptor_->bind(endpoint, error);
    if (!error) tcp_acceptor_->listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) throw SystemError(error, "Could not bind shared instance " + address_.display());
  // The interface is marked online only after the bind has succeeded.
  online = true;
}

std::string LocalServerInterface::to_string() const { return "Shared Instance[" + address_.display() + "]"; }

// The listener sends nothing itself; its accepted connections do.
void LocalServerInterface::process_outgoing(ByteView) {}

// Accepting starts only once an owner exists, so no child is spawned with nobody to take it.
void LocalServerInterface::on_attached() { accept(); }

// The flag is cleared first, so pending callbacks return. Closing the acceptors then cancels their
// pending accepts.
void LocalServerInterface::on_detached() {
  *alive_ = false;
  gate_.stop();
  std::error_code ignored;
  if (unix_acceptor_) unix_acceptor_->close(ignored);
  if (tcp_acceptor_) tcp_acceptor_->close(ignored);
}

void LocalServerInterface::accept() {
  if (unix_acceptor_) {
    // The callback holds its own copy of the flag, so it can read the flag even after the server
    // is gone.
    unix_acceptor_->async_accept([this, alive = alive_](const std::error_code& error,
                                                        asio::local::stream_protocol::socket socket) {
      if (!*alive || detached) return;
      // The number is read before adopt increments clients_, so the first admitted program is
      // named like "0@rns/default".
      if (!error) adopt(to_generic(context_, std::move(socket)), std::to_string(clients_) + "@" + address_.display());
      // This runs on success and on error alike; after an error the gate delays the next accept.
      accept_next(error);
    });
  } else {
    tcp_acceptor_->async_accept([this, alive = alive_](const std::error_code& error, asio::ip::tcp::socket socket) {
      if (!*alive || detached) return;
      if (!error) {
        socket.set_option(asio::ip::tcp::no_delay(true));
        std::error_code ignored;
        // Errors are ignored here because the port only labels the connection.
        auto name = std::to_string(socket.remote_endpoint(ignored).port());
        adopt(to_generic(context_, std::move(socket)), name);
      }
      accept_next(error);
    });
  }
}

void LocalServerInterface::accept_next(const std::error_code& accepted) {
  gate_.accept_next(accepted, *this, [this, alive = alive_] {
    // The server is checked again because the retry may fire after detach.
    if (*alive && !detached) accept();
  });
}

void LocalServerInterface::adopt(StreamInterface::Socket socket, std::string name) {
  // A refused socket is closed at once and clients_ stays unchanged.
  auto slot = gate_.admit(*this);
  if (!slot) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  ++clients_;
  auto client = std::make_shared<LocalSpawnedInterface>(std::move(name), context_, std::move(socket), address_.display());
  client->IN = IN;
  client->OUT = OUT;
  // This is set before spawning, so when the child is attached, attach can share the listener's
  // traffic counters with it.
  client->parent_interface = weak_from_this();
  // The child holds the slot, so it is freed when the child's handle goes.
  client->accepted_from_listener(std::move(slot));
  log_lazy(LOG_VERBOSE, [&] { return "Local program connected: " + client->to_string(); });
  // Once the listener is detached its owner is null, and the child is dropped here.
  spawned(std::move(client));
}

// ---------------------------------------------------------------------------------------------

LocalSpawnedInterface::LocalSpawnedInterface(std::string name, asio::io_context& context, Socket socket,
                                             std::string display)
    : StreamInterface(std::move(name), context, Framing::HDLC), pending_(std::move(socket)), display_(std::move(display)) {
  role = Role::LOCAL_CLIENT;
  use_local_figures(*this);
}

std::string LocalSpawnedInterface::to_string() const { return "LocalInterface[" + display_ + "]"; }

// The socket is started only on attach, so no data is read before an owner can receive it.
void LocalSpawnedInterface::on_attached() {
  adopt(std::move(*pending_));
  pending_.reset();
}

void LocalSpawnedInterface::connection_lost() {
  log_lazy(LOG_VERBOSE, [&] { return "Local program disconnected: " + to_string(); });
  // gone is posted rather than called, so removal happens after the current stream callback has
  // returned. The shared_ptr keeps the object alive until then.
  asio::post(context_, [self = shared_from_this()] { static_cast<LocalSpawnedInterface&>(*self).gone(); });
}

// ---------------------------------------------------------------------------------------------

LocalClientInterface::LocalClientInterface(asio::io_context& context, SharedInstanceAddress address, Events events,
                                           Timing timing)
    : StreamInterface("Local shared instance", context, Framing::HDLC),
      address_(std::move(address)),
      events_(std::move(events)),
      timing_(timing),
      timer_(context) {
  role = Role::SHARED_INSTANCE;
  use_local_figures(*this);
  // Connecting here makes construction fail, through asio's throwing overloads, when no instance
  // answers.
  pending_.emplace(connect_now());
}

StreamInterface::Socket LocalClientInterface::connect_now() {
  if (address_.socket_name) {
    asio::local::stream_protocol::socket socket(context_);
    socket.connect(asio::local::stream_protocol::endpoint(address_.socket_path()));
    return to_generic(context_, std::move(socket));
  }
  asio::ip::tcp::socket socket(context_);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), address_.port));
  socket.set_option(asio::ip::tcp::no_delay(true));
  return to_generic(context_, std::move(socket));
}

std::string LocalClientInterface::to_string() const { return "LocalInterface[" + address_.display() + "]"; }

void LocalClientInterface::on_attached() {
  adopt(std::move(*pending_));
  pending_.reset();
  // The connected event also fires for the first connection, not only after reconnects.
  if (events_.connected) events_.connected();
}

void LocalClientInterface::on_detached() {
  // The reconnect or reappear wait is cancelled before the stream shuts down.
  timer_.cancel();
  StreamInterface::on_detached();
}

void LocalClientInterface::connection_lost() {
  log_lazy(LOG_WARNING, [&] { return "Socket for " + to_string() + " was closed, attempting to reconnect..."; });
  if (events_.disappeared) events_.disappeared();
  schedule_reconnect(timing_.first_wait);
}

void LocalClientInterface::schedule_reconnect(double wait) {
  // Seconds are converted to whole milliseconds by truncation, so 8.0 becomes 8000 ms.
  timer_.expires_after(std::chrono::milliseconds(static_cast<int>(wait * 1000)));
  timer_.async_wait([this](const std::error_code& error) {
    // An error means the wait was cancelled, as on detach.
    if (error || detached) return;
    // A takeover ends the attempts for good because nothing is rescheduled.
    if (events_.took_over && events_.took_over()) return;
    try {
      adopt(connect_now());
    } catch (const std::exception& failure) {
      log_lazy(LOG_DEBUG, [&] { return "Connection attempt for " + to_string() + " failed: " + failure.what(); });
      // Failures loop at timing_.wait until a connection succeeds, the interface is detached, or
      // the program takes over.
      schedule_reconnect(timing_.wait);
      return;
    }
    reconnected();
  });
}

void LocalClientInterface::reconnected() {
  log_lazy(LOG_INFO, [&] { return "Reconnected socket for " + to_string() + "."; });
  if (events_.connected) events_.connected();
  // Like the reference, re-announce local destinations a little after reconnecting.
  timer_.expires_after(std::chrono::milliseconds(static_cast<int>(timing_.reappear_delay * 1000)));
  timer_.async_wait([this](const std::error_code& wait_error) {
    if (!wait_error && !detached && events_.reappeared) events_.reappeared();
  });
}

}  // namespace RNS
