#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hash.h"
#include "rns/bytes.h"
#include "rns/destination.h"
#include "rns/identity.h"

namespace RNS {

class DestinationRatchets;
class Packet;
namespace core {
class Stack;
class SerialQueue;
}  // namespace core

// The shared state behind Destination handles. Names and keys are fixed at construction and
// may be read anywhere; the settable fields belong to the core thread.
struct DestinationState {
  static constexpr std::uint8_t SINGLE = Destination::SINGLE;
  static constexpr std::uint8_t PLAIN = Destination::PLAIN;
  static constexpr std::uint8_t IN = Destination::IN;
  static constexpr std::uint8_t OUT = Destination::OUT;
  static constexpr std::uint8_t PROVE_NONE = Destination::PROVE_NONE;
  static constexpr std::uint8_t PROVE_ALL = Destination::PROVE_ALL;

  DestinationState(std::shared_ptr<core::Stack> stack, std::optional<Identity> identity, std::uint8_t direction,
                   std::uint8_t type, std::string app_name, std::vector<std::string> aspects);
  ~DestinationState();
  DestinationState(const DestinationState&) = delete;
  DestinationState& operator=(const DestinationState&) = delete;

  std::string to_string() const;  // "<hexhash>"
  // With the destination's ratchets first, when it has them (core thread).
  std::optional<Bytes> decrypt(ByteView data) const;
  // To the ratchet the destination announced last, when one is known (any thread).
  Bytes encrypt(ByteView plaintext) const;

  const std::shared_ptr<core::Stack> stack;
  const std::optional<Identity> identity;
  const std::uint8_t direction;
  const std::uint8_t type;
  const std::string app_name;
  const std::vector<std::string> aspects;
  const std::string name;
  const Bytes name_hash;
  const Bytes hash_bytes;
  const Hash16 hash;
  const std::shared_ptr<core::SerialQueue> queue;  // this destination's callbacks, in order

  // Core thread only.
  bool accepts_links = true;
  std::uint8_t proof_strategy = PROVE_NONE;
  std::optional<Bytes> default_app_data;
  Destination::LinkEstablishedCallback link_established_callback;
  Destination::PacketCallback packet_callback;
  std::unique_ptr<DestinationRatchets> ratchets;  // when enabled
};

}  // namespace RNS
