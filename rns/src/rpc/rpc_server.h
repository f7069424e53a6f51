#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "rns/instance_control.h"
#include "rns/msgpack.h"

namespace RNS::rpc {

// The listening end of a shared instance's control socket, as Python's
// multiprocessing.connection.Listener serves it to the reference's programs: per connection, a
// mutual HMAC challenge-response with the endpoint's key, one MessagePack call, its answers, then
// the connection is closed. Runs on the io_context it is given (the stack's core thread), where
// the handler is called too. A connection that fails authentication, sends something that is no
// call, or takes too long is closed with one log line; the others go on.
class RpcServer {
 public:
  // Answers to one call; empty to close the connection without one. Throws to refuse the call.
  using Handler = std::function<std::vector<MsgpackValue>(const MsgpackValue& call)>;

  static constexpr std::size_t MAX_CONNECTIONS = 16;
  static constexpr std::size_t MAX_CALL = 64 * 1024;
  static constexpr std::chrono::seconds CONNECTION_TIMEOUT{10};

  // Binds the endpoint's address and starts accepting. Throws std::system_error when the
  // address is taken.
  RpcServer(asio::io_context& context, const RpcEndpoint& endpoint, Handler handler);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Stops accepting and closes every open connection. Idempotent.
  void close();

  // What the server and its connections share; connections may outlive the server object.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace RNS::rpc
