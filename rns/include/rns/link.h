#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace RNS {

class Channel;
class Destination;
class HandleAccess;
class LinkState;

// A Reticulum link: an encrypted, established session between two destinations. A handle:
// copies share one link. The stack keeps a link alive until it closes.
class Link {
 public:
  // as RNS/Link.py
  static constexpr std::uint8_t PENDING = 0x00;
  static constexpr std::uint8_t HANDSHAKE = 0x01;
  static constexpr std::uint8_t ACTIVE = 0x02;
  static constexpr std::uint8_t STALE = 0x03;
  static constexpr std::uint8_t CLOSED = 0x04;
  static constexpr std::uint8_t TIMEOUT = 0x01;
  static constexpr std::uint8_t INITIATOR_CLOSED = 0x02;
  static constexpr std::uint8_t DESTINATION_CLOSED = 0x03;

  using Callback = std::function<void(Link)>;

  // Opens a link to an OUT destination; established_callback runs (on a callback thread) once the
  // link is up, closed_callback when it closes (also after a failed establishment).
  explicit Link(const Destination& destination, Callback established_callback = {},
                Callback closed_callback = {});

  void teardown();
  void set_link_established_callback(Callback callback);
  void set_link_closed_callback(Callback callback);
  Channel get_channel();

  std::uint8_t status() const;
  std::optional<std::uint8_t> teardown_reason() const;
  bool initiator() const;
  Bytes link_id() const;
  std::optional<double> rtt() const;
  std::size_t mtu() const;
  std::size_t mdu() const;

  // The reference's text form: the link id as "<hex>".
  std::string to_string() const;

  bool operator==(const Link& other) const { return state_ == other.state_; }

 private:
  friend class HandleAccess;
  explicit Link(std::shared_ptr<LinkState> state) : state_(std::move(state)) {}

  std::shared_ptr<LinkState> state_;
};

}  // namespace RNS
