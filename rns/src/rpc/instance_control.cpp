/*
 * Client side of a shared instance's RPC control socket. RpcEndpoint is built from a Reticulum
 * config and holds where to connect and which key to authenticate with. InstanceControl::call then
 * opens either an abstract Unix socket or a loopback TCP connection. It runs the
 * challenge-response handshake, sends one packed MessagePack request and reads one answer, all
 * inside a private io_context bounded by the timeout. The typed getters wrap call and check the
 * answer's shape, so a malformed answer surfaces as an RpcError naming the query.
 */
#include "rns/instance_control.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "config/config_dir.h"
#include "rns/config.h"
#include "rns/crypto/hashes.h"
#include "rns/identity.h"
#include "rns/reticulum_config.h"
#include "rpc/message_io.h"

namespace RNS {

namespace {

using Map = MsgpackValue::Map;

// Interface stats of a busy instance run to some hundred kilobytes; nothing sane is larger.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

// One request over an already connected socket. The handshake runs first with the reader capped at
// MAX_HANDSHAKE_MESSAGE. Then exactly one framed request goes out and exactly one framed answer is
// read back. A connection closed at either stage and a refused handshake become RpcError. Socket
// errors from read_message and write_messages propagate unchanged, for call to wrap.
template <typename Socket>
asio::awaitable<MsgpackValue> exchange(Socket& socket, const Bytes& key, const MsgpackValue& request) {
  rpc::Handshake handshake(rpc::Handshake::Role::CLIENT, key,
                           rpc::new_challenge());
  rpc::FrameReader reader(rpc::MAX_HANDSHAKE_MESSAGE);
  co_await rpc::write_messages(socket, handshake.start());
  // Each received handshake message can produce zero or more replies, which are written before the
  // next read. The loop ends only when the handshake leaves RUNNING, either accepted or refused.
  while (handshake.state() == rpc::Handshake::State::RUNNING) {
    auto message = co_await rpc::read_message(socket, reader);
    if (!message) throw RpcError("the connection was closed during authentication");
    co_await rpc::write_messages(socket, handshake.receive(*message));
  }
  if (handshake.state() == rpc::Handshake::State::REFUSED) {
    throw RpcError("authentication failed (" + handshake.failure() + "); is the RPC key the instance's?");
  }
  // The answer limit is raised only after authentication, so an unauthenticated peer can never
  // make the reader buffer more than a handshake message.
  reader.set_max_message(kMaxAnswer);
  const std::vector<Bytes> call{pack(request)};
  co_await rpc::write_messages(socket, call);
  auto answer = co_await rpc::read_message(socket, reader);
  if (!answer) throw RpcError("the connection was closed without an answer");
  co_return unpack(*answer);
}

asio::awaitable<MsgpackValue> call_over_unix_socket(const RpcEndpoint& endpoint, const MsgpackValue& request) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  // The leading NUL byte puts the name in Linux's abstract socket namespace, so no file is created
  // on disk. RpcServer binds the same "\0rns/<name>/rpc" form.
  const std::string path = std::string(1, '\0') + "rns/" + *endpoint.socket_name + "/rpc";
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
  co_return co_await exchange(socket, endpoint.key, request);
}

asio::awaitable<MsgpackValue> call_over_tcp(const RpcEndpoint& endpoint, const MsgpackValue& request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), endpoint.port),
                                asio::use_awaitable);
  // Disables Nagle's algorithm so the small handshake and request frames are sent at once instead
  // of waiting to be coalesced.
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return co_await exchange(socket, endpoint.key, request);
}

// Runs the shape check on an answer and turns any MsgpackError it throws into an RpcError that
// names the query. Other exceptions pass through unchanged.
template <typename Read>
auto read_answer(const MsgpackValue& answer, const char* query, Read read) {
  try {
    return read(answer);
  } catch (const MsgpackError& error) {
    throw RpcError(std::string("Unexpected answer to ") + query + ": " + error.what());
  }
}

MsgpackValue hash_query(const char* query, ByteView destination_hash) {
  return Map{{"get", query}, {"destination_hash", destination_hash}};
}

}  // namespace

std::string RpcEndpoint::display() const {
  return socket_name ? "rns/" + *socket_name + "/rpc" : "127.0.0.1:" + std::to_string(port);
}

namespace {

// Every shared instance type except Tcp gets a socket name and so uses the Unix socket. The port
// is filled in regardless, but only the TCP path reads it.
RpcEndpoint address_of(const ReticulumConfig& config) {
  RpcEndpoint endpoint;
  if (config.shared_instance_type != ReticulumConfig::SharedInstanceType::Tcp) {
    endpoint.socket_name = config.instance_name;
  }
  endpoint.port = config.instance_control_port;
  return endpoint;
}

}  // namespace

RpcEndpoint RpcEndpoint::from(const ReticulumConfig& config, const Identity& transport_identity) {
  RpcEndpoint endpoint = address_of(config);
  // A key set in the config wins. Otherwise the key is the full hash of the transport identity's
  // private key.
  endpoint.key = config.rpc_key ? *config.rpc_key : Identity::full_hash(transport_identity.get_private_key());
  return endpoint;
}

// A missing config file yields a default ReticulumConfig instead of an error.
RpcEndpoint RpcEndpoint::from_config_dir(const std::optional<std::string>& configdir) {
  std::optional<std::filesystem::path> requested;
  if (configdir) requested = *configdir;
  const ConfigPaths paths(find_config_dir(requested));
  std::error_code ignored;
  const ReticulumConfig config = std::filesystem::exists(paths.configpath, ignored)
                                     ? ReticulumConfig(Config::from_file(paths.configpath))
                                     : ReticulumConfig();
  const auto identity_path = (paths.storagepath / "transport_identity").string();
  // With an explicit RPC key the transport identity is never read, so this works even before any
  // instance has stored one.
  if (config.rpc_key) {
    RpcEndpoint endpoint = address_of(config);
    endpoint.key = *config.rpc_key;
    return endpoint;
  }
  auto identity = Identity::from_file(identity_path);
  if (!identity) {
    throw RpcError("No Reticulum instance has run with the config directory " + paths.configdir.string() +
                   ": there is no " + identity_path);
  }
  return from(config, *identity);
}

InstanceControl::InstanceControl(RpcEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

// Runs synchronously on the calling thread with a fresh io_context for each call. The completion
// handler records either the exception or the value, so at most one of answer and failure is set.
MsgpackValue InstanceControl::call(const MsgpackValue& request) const {
  std::optional<MsgpackValue> answer;
  std::exception_ptr failure;
  asio::io_context context;
  auto operation = endpoint_.socket_name ? call_over_unix_socket(endpoint_, request) : call_over_tcp(endpoint_, request);
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, MsgpackValue value) {
    failure = error;
    if (!error) answer = std::move(value);
  });
  // Returns after the timeout even if the operation is still pending. If neither answer nor
  // failure was set by then, the call is reported as timed out.
  context.run_for(timeout_);
  const std::string where = "Shared instance RPC at " + endpoint_.display();
  if (!answer && !failure) {
    throw RpcError(where + ": no answer within " + std::to_string(timeout_.count()) + " ms");
  }
  // Both RpcError and any other std::exception, such as the std::system_error from a refused
  // connection, are rethrown as RpcError prefixed with the endpoint's display name.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RpcError& error) {
      throw RpcError(where + ": " + error.what());
    } catch (const std::exception& error) {
      throw RpcError(where + ": " + error.what());
    }
  }
  return std::move(*answer);
}

// Only checks that an "interfaces" key exists and holds an array. The whole answer map is
// returned, with its other keys unchecked.
MsgpackValue InstanceControl::get_interface_stats() const {
  MsgpackValue stats = call(Map{{"get", "interface_stats"}});
  return read_answer(stats, "interface_stats", [&](const MsgpackValue& value) {
    const MsgpackValue* interfaces = value.find("interfaces");
    if (interfaces == nullptr) throw MsgpackError("no \"interfaces\" in it");
    interfaces->as_array();
    return value;
  });
}

MsgpackValue InstanceControl::get_path_table(std::optional<std::int64_t> max_hops) const {
  // An absent limit is sent as nil rather than omitted from the request map.
  MsgpackValue hops = max_hops ? MsgpackValue(*max_hops) : MsgpackValue(nullptr);
  MsgpackValue table = call(Map{{"get", "path_table"}, {"max_hops", std::move(hops)}});
  return read_answer(table, "path_table", [](const MsgpackValue& value) {
    value.as_array();
    return value;
  });
}

MsgpackValue InstanceControl::get_rate_table() const {
  MsgpackValue table = call(Map{{"get", "rate_table"}});
  return read_answer(table, "rate_table", [](const MsgpackValue& value) {
    value.as_array();
    return value;
  });
}

std::uint64_t InstanceControl::get_link_count() const {
  return read_answer(call(Map{{"get", "link_count"}}), "link_count",
                     [](const MsgpackValue& value) { return value.as_uint(); });
}

double InstanceControl::get_first_hop_timeout(ByteView destination_hash) const {
  return read_answer(call(hash_query("first_hop_timeout", destination_hash)), "first_hop_timeout",
                     [](const MsgpackValue& value) { return value.as_float(); });
}

std::optional<Bytes> InstanceControl::get_next_hop(ByteView destination_hash) const {
  return read_answer(call(hash_query("next_hop", destination_hash)), "next_hop",
                     [](const MsgpackValue& value) -> std::optional<Bytes> {
                       // A nil answer means the instance knows no next hop. Any other non-binary
                       // answer is a shape error.
                       if (value.is_nil()) return std::nullopt;
                       return value.as_bin();
                     });
}

std::string InstanceControl::get_next_hop_if_name(ByteView destination_hash) const {
  return read_answer(call(hash_query("next_hop_if_name", destination_hash)), "next_hop_if_name",
                     [](const MsgpackValue& value) { return value.as_str(); });
}

}  // namespace RNS
