#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace RNS {

class Reticulum;

// The reference's static-style transport calls. Each acts on the process's default stack;
// the overloads that take a stack act on that one.
class Transport {
 public:
  static constexpr std::uint8_t PATHFINDER_M = 128;
  static constexpr double PATH_REQUEST_TIMEOUT = 15.0;

  static bool has_path(ByteView destination_hash);
  static bool has_path(Reticulum& stack, ByteView destination_hash);

  // Sends one path request and returns at once.
  static void request_path(ByteView destination_hash);
  static void request_path(Reticulum& stack, ByteView destination_hash);

  // Requests a path unless one is known, then waits for it (default 15 s); true when it came.
  static bool await_path(ByteView destination_hash, std::optional<double> timeout = std::nullopt);
  static bool await_path(Reticulum& stack, ByteView destination_hash,
                         std::optional<double> timeout = std::nullopt);

  // The least time to wait for the answer to a path request before asking again, in seconds: a
  // request and the announce answering it, each up to an MTU, on the slowest interface requests
  // go out on, and the grace a node takes before it answers. A fraction of a second on fast
  // interfaces, several seconds on a radio's.
  static double path_request_round_trip(Reticulum& stack);

  static std::uint8_t hops_to(ByteView destination_hash);
  static std::uint8_t hops_to(Reticulum& stack, ByteView destination_hash);
  static std::optional<Bytes> next_hop(ByteView destination_hash);
  static std::optional<Bytes> next_hop(Reticulum& stack, ByteView destination_hash);
  static bool expire_path(ByteView destination_hash);
  static bool expire_path(Reticulum& stack, ByteView destination_hash);

  // Announce handlers: called on a callback thread for every validated announce whose
  // destination name (without identity) equals aspect_filter, or for all when it is absent.
  using AnnounceCallback = std::function<void(const Bytes& destination_hash,
                                              const Identity& announced_identity,
                                              const std::optional<Bytes>& app_data)>;
  struct AnnounceHandlerHandle;
  static std::shared_ptr<AnnounceHandlerHandle> register_announce_handler(
      Reticulum& stack, std::optional<std::string> aspect_filter, AnnounceCallback callback,
      bool receive_path_responses = false);
  static void deregister_announce_handler(Reticulum& stack,
                                          const std::shared_ptr<AnnounceHandlerHandle>& handler);
};

}  // namespace RNS
