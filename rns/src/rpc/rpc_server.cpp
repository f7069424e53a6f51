/*
 * Accepting side of the control socket. The constructor binds either an abstract Unix socket or
 * loopback TCP and starts one accept coroutine. Each accepted connection is converted to a generic
 * stream socket, recorded in Shared::connections and served by its own detached coroutine:
 * handshake, one call, the handler's answers, close. Every coroutine holds the Shared pointer, so
 * the key, handler and acceptors stay valid until the last one finishes. close() sets the flag
 * they all check and closes every socket.
 */
#include "rpc/rpc_server.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "rns/error.h"
#include "rns/log.h"
#include "rpc/message_io.h"

namespace RNS::rpc {

namespace {

using Socket = asio::generic::stream_protocol::socket;

constexpr std::chrono::milliseconds kAcceptRetryWait{100};

// Moves the native descriptor into a generic stream socket carrying the same family and protocol,
// so serve and the connection set need one type for both Unix and TCP connections.
template <typename Native>
std::shared_ptr<Socket> to_generic(asio::io_context& context, Native socket) {
  auto protocol = socket.local_endpoint().protocol();
  return std::make_shared<Socket>(context, asio::generic::stream_protocol(protocol.family(), protocol.protocol()),
                                  socket.release());
}

void log_failure(const std::string& why) {
  log("An error occurred while handling RPC call from local client: " + why, LOG_ERROR);
}

}  // namespace

// State reached from the server object and from all its coroutines. context is a reference, so the
// io_context itself must outlive every coroutine.
struct RpcServer::Shared {
  Shared(asio::io_context& context_in, Bytes key_in, Handler handler_in)
      : context(context_in), key(std::move(key_in)), handler(std::move(handler_in)) {}

  asio::io_context& context;
  Bytes key;
  Handler handler;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  std::set<std::shared_ptr<Socket>> connections;
  bool closed = false;
};

namespace {

using Shared = std::shared_ptr<RpcServer::Shared>;

// One connection: authenticate, read the call, send the answers, close.
asio::awaitable<void> serve(Shared shared, std::shared_ptr<Socket> socket) {
  // When the deadline fires it closes the socket. The pending read then fails with a generic
  // socket error, so this flag lets the log report the timeout instead of that error.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(shared->context);
  deadline.expires_after(RpcServer::CONNECTION_TIMEOUT);
  deadline.async_wait([socket, timed_out](const std::error_code& error) {
    if (error) return;
    *timed_out = true;
    std::error_code ignored;
    socket->close(ignored);
  });
  try {
    Handshake handshake(Handshake::Role::LISTENER, shared->key, new_challenge());
    FrameReader reader(MAX_HANDSHAKE_MESSAGE);
    co_await write_messages(*socket, handshake.start());
    while (handshake.state() == Handshake::State::RUNNING) {
      auto message = co_await read_message(*socket, reader);
      if (!message) throw RuntimeError("the connection was closed during authentication");
      co_await write_messages(*socket, handshake.receive(*message));
    }
    if (handshake.state() == Handshake::State::REFUSED) {
      throw RuntimeError("authentication failed: " + handshake.failure());
    }
    // The call gets its own, larger limit only after authentication. Before that, any frame bigger
    // than a handshake message is rejected.
    reader.set_max_message(RpcServer::MAX_CALL);
    auto request = co_await read_message(*socket, reader);
    if (!request) throw RuntimeError("the connection was closed before a call");
    const MsgpackValue call = unpack(*request);
    // If the server was closed while the call was being read, the handler is not run and nothing
    // is written. An empty answer list writes nothing, and the connection simply closes.
    if (!shared->closed) {
      std::vector<Bytes> answers;
      for (const MsgpackValue& answer : shared->handler(call)) answers.push_back(pack(answer));
      co_await write_messages(*socket, answers);
    }
  } catch (const std::exception& error) {
    // After close(), the aborted reads and writes are expected, so they are not logged.
    if (!shared->closed) {
      log_failure(*timed_out ? "no call within " + std::to_string(RpcServer::CONNECTION_TIMEOUT.count()) + " s"
                            : std::string(error.what()));
    }
  }
  // Each exit path runs this cleanup: the deadline is cancelled, the socket is closed and the
  // connection is dropped from the set, which frees the slot counted against MAX_CONNECTIONS.
  deadline.cancel();
  std::error_code ignored;
  socket->close(ignored);
  shared->connections.erase(socket);
}

template <typename Acceptor>
asio::awaitable<void> accept_connections(Shared shared, Acceptor& acceptor) {
  for (;;) {
    std::error_code error;
    auto accepted = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    // Closing the acceptor aborts the pending accept, which ends this loop.
    if (shared->closed || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, typically: wait a little rather than spin on the core thread.
      log_lazy(LOG_WARNING, [&] { return "Could not accept an RPC connection: " + error.message(); });
      asio::steady_timer pause(shared->context, kAcceptRetryWait);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    // The rejected socket goes out of scope at continue, and its destructor closes it. Connections
    // already being served are unaffected.
    if (shared->connections.size() >= RpcServer::MAX_CONNECTIONS) {
      log_failure("too many connections at once, closed a new one");
      continue;
    }
    auto socket = to_generic(shared->context, std::move(accepted));
    shared->connections.insert(socket);
    asio::co_spawn(shared->context, serve(shared, socket), asio::detached);
  }
}

}  // namespace

// Each setup step runs only if the previous one succeeded, and the accept loop starts only after a
// successful listen. Any failure is thrown at the end with the endpoint's display name.
RpcServer::RpcServer(asio::io_context& context, const RpcEndpoint& endpoint, Handler handler)
    : shared_(std::make_shared<Shared>(context, endpoint.key, std::move(handler))) {
  std::error_code error;
  if (endpoint.socket_name) {
    auto& acceptor = shared_->unix_acceptor.emplace(context);
    asio::local::stream_protocol::endpoint address(std::string(1, '\0') + "rns/" + *endpoint.socket_name + "/rpc");
    acceptor.open(address.protocol(), error);
    if (!error) acceptor.bind(address, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) asio::co_spawn(context, accept_connections(shared_, acceptor), asio::detached);
  } else {
    auto& acceptor = shared_->tcp_acceptor.emplace(context);
    asio::ip::tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), endpoint.port);
    acceptor.open(address.protocol(), error);
    // Lets the port be rebound right after a previous instance exits, without waiting for
    // lingering TCP states to clear.
    if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(address, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) asio::co_spawn(context, accept_connections(shared_, acceptor), asio::detached);
  }
  if (error) throw SystemError(error, "Could not listen for RPC calls at " + endpoint.display());
}

RpcServer::~RpcServer() { close(); }

// Only closes sockets. The coroutines finish on the io_context afterwards and remove themselves
// from the connection set.
void RpcServer::close() {
  if (shared_->closed) return;
  shared_->closed = true;
  std::error_code ignored;
  if (shared_->unix_acceptor) shared_->unix_acceptor->close(ignored);
  if (shared_->tcp_acceptor) shared_->tcp_acceptor->close(ignored);
  for (const auto& socket : shared_->connections) socket->close(ignored);
}

}  // namespace RNS::rpc
