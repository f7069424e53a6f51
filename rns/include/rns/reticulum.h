#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/msgpack.h"

namespace RNS {

class HandleAccess;
class Interface;
namespace core {
class Stack;
}

// One Reticulum stack: configuration, interfaces, transport, links. Construct one per process
// like the reference (its static-style calls act on the first one made, the default instance);
// tests may run several in one process.
class Reticulum {
 public:
  // as RNS/Reticulum.py
  static constexpr std::size_t MTU = 500;
  static constexpr std::size_t HEADER_MINSIZE = 19;
  static constexpr std::size_t HEADER_MAXSIZE = 35;
  static constexpr double DEFAULT_PER_HOP_TIMEOUT = 6.0;

  struct Options {
    // Config directory; absent selects the reference's search order.
    std::optional<std::string> configdir;
    // Overrides the config file's log level (a level from log.h).
    std::optional<int> loglevel;
    // Steps above (or below, when negative) the config file's log level, as -v and -q.
    std::optional<int> verbosity;
    // Open the interfaces the config file lists (tests join stacks by hand instead).
    bool use_config_interfaces = true;
    // Override the config file's [reticulum] settings.
    std::optional<bool> share_instance;
    std::optional<bool> enable_transport;
    // Become the process's default instance for the static-style calls.
    bool make_default = true;
    // Run as the machine's node (meshlark-node): the programs attached to its shared instance
    // wait for it to come back rather than take its place, and it takes the place of any
    // instance it was attached to that goes away.
    bool node = false;
    // Most threads running the program's callbacks at once (link events, readers); absent takes
    // two per core, at least four. Callbacks that block hold threads: raise it for those.
    std::optional<std::size_t> callback_threads;
  };

  explicit Reticulum(std::optional<std::string> configdir = std::nullopt,
                     std::optional<int> loglevel = std::nullopt);
  explicit Reticulum(Options options);
  ~Reticulum();
  Reticulum(const Reticulum&) = delete;
  Reticulum& operator=(const Reticulum&) = delete;

  // The default instance, or nullptr when no stack runs.
  static Reticulum* get_instance();
  // The default instance; throws std::logic_error when no stack runs.
  static Reticulum& instance();

  const std::string& configdir() const;
  const std::string& storagepath() const;
  bool transport_enabled() const;
  bool is_shared_instance() const;
  bool is_connected_to_shared_instance() const;

  // Adds an interface built by the program (for example an in-memory test link).
  void add_interface(std::shared_ptr<Interface> interface);

  // An interface that connected: a client interface that (re)connected, a connection a listener
  // accepted, or the program's connection to its shared instance coming back. Pass `interface`
  // to Destination::announce_on; it is empty once the interface is gone.
  struct ConnectedInterface {
    std::weak_ptr<Interface> interface;
    std::string name;  // its display name, e.g. "TCPInterface[Upstream/10.0.0.1:4242]"
  };
  using InterfaceConnectedCallback = std::function<void(const ConnectedInterface&)>;
  // Calls `connected` on a callback thread for each interface that connects from now on (local
  // programs joining this stack's shared instance excepted), while the returned handle is held.
  [[nodiscard]] std::shared_ptr<void> watch_interface_connections(InterfaceConnectedCallback connected);

  // Status as the reference's Reticulum.get_* calls report it, in the same shapes (see
  // rns/instance_control.h). A program attached to a shared instance asks the instance over its
  // control socket and throws RpcError when it cannot; other stacks answer from their own state.
  MsgpackValue get_interface_stats() const;
  MsgpackValue get_path_table(std::optional<std::int64_t> max_hops = std::nullopt) const;
  std::uint64_t get_link_count() const;
  // The time a first hop to the destination may take; behind a shared instance the instance's
  // figure (it knows the real next hop), or DEFAULT_PER_HOP_TIMEOUT when it cannot tell.
  double get_first_hop_timeout(ByteView destination_hash) const;

 private:
  friend class HandleAccess;

  std::shared_ptr<core::Stack> stack_;
};

// Tunes glibc's malloc, for the whole process, to programs that move bulk data: up to 1 MiB kept
// free per arena and blocks below 1 MiB served from the heap, so a transfer does not hand memory
// back and fetch it again every few packets (a third of a download's core thread went on that).
// A library leaves its program's allocator alone unless asked: a program calls this once, before
// its first stack starts; figures the program set in the environment (MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES) are kept. Elsewhere than glibc it does nothing.
void tune_malloc_for_bulk_data();

}  // namespace RNS
