#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "interfaces/auto_peering.h"
#include "interfaces/datagram_receiver.h"
#include "rns/interfaces/interface.h"

namespace RNS {

namespace netinfo {
struct Device;
}

struct AutoInterfaceSettings {
  std::string group_id = "reticulum";
  char discovery_scope = AutoPeering::SCOPE_LINK;
  char multicast_address_type = AutoPeering::MULTICAST_TEMPORARY_ADDRESS_TYPE;
  std::uint16_t discovery_port = 29716;  // reverse peering uses the next port
  std::uint16_t data_port = 42671;
  std::vector<std::string> devices;          // when not empty, only these devices are used
  std::vector<std::string> ignored_devices;  // never used
};

// Zero-configuration peering over IPv6 link-local addresses, as RNS/Interfaces/AutoInterface.py:
// every usable device of this machine multicasts a discovery token; whoever sends a valid one
// becomes a peer, and packets travel as plain UDP datagrams to each peer's data port.
//
// One interface object stands for the whole configured AutoInterface: peers are entries in its
// table, not interfaces of their own, and every packet goes to every peer (as on a broadcast
// medium). Where no device qualifies (no IPv6, no link-local address, everything filtered out)
// it logs one warning and stays offline, holding no sockets and no timers.
class AutoInterface final : public Interface {
 public:
  // as RNS/Interfaces/AutoInterface.py
  static constexpr std::size_t HW_MTU_BYTES = 1196;
  static constexpr std::uint64_t BITRATE_GUESS = 10'000'000;

  AutoInterface(std::string name, asio::io_context& context, AutoInterfaceSettings settings);
  ~AutoInterface() override;

  std::string to_string() const override;
  std::string type_name() const override { return "AutoInterface"; }
  // Sends the packet to every current peer.
  void process_outgoing(ByteView raw) override;
  // Long enough for the first discovery round when some device is in use, as the reference's
  // AutoInterface.final_init waits; nothing otherwise.
  double startup_wait() const override;

  const std::string& multicast_address() const { return multicast_address_; }
  std::size_t peer_count() const { return peering_.peers().size(); }
  // Names of the devices in use.
  std::vector<std::string> adopted_devices() const;

 protected:
  void on_attached() override;
  void on_detached() override;

 private:
  struct Device {
    unsigned index = 0;
    asio::ip::address_v6 link_local;
    std::unique_ptr<DatagramReceiver> multicast_discovery;
    std::unique_ptr<DatagramReceiver> unicast_discovery;
    std::unique_ptr<DatagramReceiver> data;
  };

  bool eligible(const netinfo::Device& device) const;
  // Binds the device's three sockets; false, with a log line, when it cannot.
  bool open(const std::string& name, Device& device);
  void send_discovery_tokens();
  void run_peer_jobs();
  void follow_address_changes(double now);
  void discovery_received(ByteView datagram, const asio::ip::udp::endpoint& sender, const std::string& device);
  void data_received(ByteView datagram, const asio::ip::udp::endpoint& sender);
  asio::ip::udp::endpoint endpoint_of(const AutoPeering::Address& peer, const std::string& device,
                                      std::uint16_t port) const;
  bool send(ByteView datagram, const asio::ip::udp::endpoint& to);
  double now() const;

  asio::io_context& context_;
  AutoInterfaceSettings settings_;
  std::string multicast_address_;
  asio::ip::address_v6 group_;
  AutoPeering peering_;
  std::map<std::string, Device, std::less<>> devices_;
  std::optional<asio::ip::udp::socket> outbound_;
  asio::steady_timer discovery_timer_;
  asio::steady_timer jobs_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace RNS
