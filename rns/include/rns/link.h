#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/identity.h"
#include "rns/resource.h"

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

  // Which advertised resources a link end takes (as Link.ACCEPT_NONE, ACCEPT_APP, ACCEPT_ALL).
  static constexpr std::uint8_t ACCEPT_NONE = 0x00;
  static constexpr std::uint8_t ACCEPT_APP = 0x01;
  static constexpr std::uint8_t ACCEPT_ALL = 0x02;

  using Callback = std::function<void(Link)>;
  // Decides, on the link's callback thread, whether to take an advertised resource (ACCEPT_APP).
  using ResourceFilter = std::function<bool(const ResourceAdvertisement&)>;

  // Opens a link to an OUT destination; established_callback runs (on a callback thread) once the
  // link is up, closed_callback when it closes (also after a failed establishment).
  explicit Link(const Destination& destination, Callback established_callback = {},
                Callback closed_callback = {});

  void teardown();
  void set_link_established_callback(Callback callback);
  void set_link_closed_callback(Callback callback);
  Channel get_channel();

  // Incoming resources: none are taken until a strategy says otherwise, as in the reference.
  // The started callback runs when a transfer is accepted, the concluded one when it ends
  // (Resource::data() holds what arrived when its status is COMPLETE).
  void set_resource_strategy(std::uint8_t strategy);
  void set_resource_callback(ResourceFilter callback);
  void set_resource_started_callback(Resource::Callback callback);
  void set_resource_concluded_callback(Resource::Callback callback);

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
