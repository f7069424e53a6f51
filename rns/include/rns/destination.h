#pragma once

#include <cstddef>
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
class Interface;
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
  // The same on one interface only (the reference's attached_interface); nothing when the
  // interface is gone.
  void announce_on(const std::weak_ptr<Interface>& interface, const std::optional<Bytes>& app_data = std::nullopt);
  void set_default_app_data(std::optional<Bytes> app_data);

  void accepts_links(bool accepts);
  bool accepts_links() const;
  void set_link_established_callback(LinkEstablishedCallback callback);
  void set_packet_callback(PacketCallback callback);
  void set_proof_strategy(std::uint8_t strategy);

  // Ratchets, as the reference's (IN SINGLE destinations): enable_ratchets keeps the keys in
  // the file at `ratchets_path` (made when missing) and from then on each announce carries the
  // newest, rotated at most every ratchet interval (30 minutes by default). Throws FileError
  // when the file cannot be read or written, InvalidArgumentError when it is damaged or not
  // this destination's (its keys may still be needed, so it is never replaced). enforce_ratchets
  // refuses packets encrypted to the destination's identity key from then on; it and the
  // setters return false when ratchets are not enabled (or the value is not positive).
  void enable_ratchets(const std::string& ratchets_path);
  bool enforce_ratchets();
  bool set_retained_ratchets(std::size_t retained);
  bool set_ratchet_interval(double seconds);

  // Sends `data` (at most Packet::ENCRYPTED_MDU bytes) as one packet to this OUT SINGLE
  // destination, as RNS.Packet(destination, data).send() does: encrypted to the newest ratchet
  // the destination announced when one is known, else to its identity. Returns whether it went
  // out on some interface; no proof is awaited.
  bool send(ByteView data);

  // "<hexhash>"-style text for logs.
  std::string to_string() const;

  bool operator==(const Destination& other) const { return state_ == other.state_; }

 private:
  friend class HandleAccess;

  std::shared_ptr<DestinationState> state_;
};

}  // namespace RNS
