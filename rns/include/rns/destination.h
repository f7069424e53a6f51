#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace RNS {

class HandleAccess;
class Link;
class Packet;
class Reticulum;
struct DestinationState;

// A Reticulum destination. A handle: copies share one destination. An IN destination is
// registered with its stack while any handle to it lives.
class Destination {
 public:
  // as RNS/Destination.py
  static constexpr std::uint8_t SINGLE = 0x00;
  static constexpr std::uint8_t GROUP = 0x01;
  static constexpr std::uint8_t PLAIN = 0x02;
  static constexpr std::uint8_t LINK = 0x03;
  static constexpr std::uint8_t IN = 0x11;
  static constexpr std::uint8_t OUT = 0x12;
  static constexpr std::uint8_t PROVE_NONE = 0x21;
  static constexpr std::uint8_t PROVE_APP = 0x22;
  static constexpr std::uint8_t PROVE_ALL = 0x23;

  using LinkEstablishedCallback = std::function<void(Link)>;
  using PacketCallback = std::function<void(const Bytes& data, const Packet& packet)>;

  // On the process's default stack, like the reference: Destination(identity, IN, SINGLE, "HTTP", {"80"}).
  Destination(std::optional<Identity> identity, std::uint8_t direction, std::uint8_t type,
              const std::string& app_name, const std::vector<std::string>& aspects = {});
  Destination(Reticulum& stack, std::optional<Identity> identity, std::uint8_t direction,
              std::uint8_t type, const std::string& app_name,
              const std::vector<std::string>& aspects = {});

  // Naming helpers (no stack needed).
  static std::string expand_name(const std::optional<Identity>& identity, const std::string& app_name,
                                 const std::vector<std::string>& aspects);
  static Bytes hash(const std::optional<Identity>& identity, const std::string& app_name,
                    const std::vector<std::string>& aspects);

  const Bytes& hash() const;
  std::string hexhash() const;
  const std::string& name() const;
  const std::optional<Identity>& identity() const;
  std::uint8_t type() const;
  std::uint8_t direction() const;

  // Only SINGLE/IN destinations announce; throws std::logic_error otherwise.
  void announce(const std::optional<Bytes>& app_data = std::nullopt, bool path_response = false);
  void set_default_app_data(std::optional<Bytes> app_data);

  void accepts_links(bool accepts);
  bool accepts_links() const;
  void set_link_established_callback(LinkEstablishedCallback callback);
  void set_packet_callback(PacketCallback callback);
  void set_proof_strategy(std::uint8_t strategy);

  // "<hexhash>"-style text for logs.
  std::string to_string() const;

  bool operator==(const Destination& other) const { return state_ == other.state_; }

 private:
  friend class HandleAccess;

  std::shared_ptr<DestinationState> state_;
};

}  // namespace RNS
