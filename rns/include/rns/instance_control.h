#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "rns/bytes.h"
#include "rns/error.h"
#include "rns/msgpack.h"

namespace RNS {

class Identity;
class ReticulumConfig;

// A call to a shared instance's control socket failed: nothing listens there, the key was
// refused, the connection broke or timed out, or the answer was not what the call expects.
class RpcError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Where a shared instance's control socket listens and the key that opens it, derived as the
// reference derives them (RNS/Reticulum.py, Reticulum.__init__): on Linux the abstract unix
// socket "\0rns/<instance_name>/rpc", with `shared_instance_type = tcp` 127.0.0.1 at
// `instance_control_port`; the key is `rpc_key` from the config, else SHA-256 of the private key
// in storage/transport_identity. Every program using one config directory derives the same.
struct RpcEndpoint {
  std::optional<std::string> socket_name;  // the instance name: "\0rns/<name>/rpc"
  std::uint16_t port = 37429;              // used when there is no socket name
  Bytes key;

  // "rns/<name>/rpc" or "127.0.0.1:<port>", for messages.
  std::string display() const;

  // From a parsed config and the stack's stored transport identity.
  static RpcEndpoint from(const ReticulumConfig& config, const Identity& transport_identity);
  // From a config directory on disk, as a status tool finds it: the directory the stack would
  // use (`configdir` or the reference's search order), its config file (absent: the defaults)
  // and its storage/transport_identity. Reads only; creates nothing. Throws RpcError when the
  // directory has no transport identity (no instance has ever run there), ConfigError for a
  // config file that cannot be read.
  static RpcEndpoint from_config_dir(const std::optional<std::string>& configdir);
};

// A client of a running shared instance's control socket, speaking Python's
// multiprocessing.connection protocol as the reference's local programs and tools do: each call
// connects, authenticates both ways, sends one MessagePack request and reads one answer. Works
// against our own shared instance and the reference's rnsd alike. Calls block the calling thread
// (at most `timeout` each) and may run on any thread but a stack's core thread.
class InstanceControl {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

  explicit InstanceControl(RpcEndpoint endpoint, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // One raw call, e.g. {"get": "interface_stats"}. Throws RpcError.
  MsgpackValue call(const MsgpackValue& request) const;

  // The reference's queries (RNS/Reticulum.py, Reticulum.get_*), answered as it answers them:
  // interface stats as a map ("interfaces", "rxb", "txb", ...), the path table as a list of
  // maps ("hash", "timestamp", "via", "hops", "expires", "interface"), and so on.
  MsgpackValue get_interface_stats() const;
  MsgpackValue get_path_table(std::optional<std::int64_t> max_hops = std::nullopt) const;
  MsgpackValue get_rate_table() const;
  std::uint64_t get_link_count() const;
  double get_first_hop_timeout(ByteView destination_hash) const;
  std::optional<Bytes> get_next_hop(ByteView destination_hash) const;
  std::string get_next_hop_if_name(ByteView destination_hash) const;

  const RpcEndpoint& endpoint() const { return endpoint_; }

 private:
  RpcEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
};

}  // namespace RNS
