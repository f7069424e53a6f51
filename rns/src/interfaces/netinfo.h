#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace RNS::netinfo {

// One network device of this machine with the addresses the UDP and Auto interfaces use.
struct Device {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  // Its first IPv4 broadcast address.
  std::optional<asio::ip::address_v4> ipv4_broadcast;
  // Its IPv6 link-local (fe80:...) address, without scope id; the last one listed when there
  // are several, as the reference picks.
  std::optional<asio::ip::address_v6> link_local;
};

// The devices getifaddrs lists, each once, in the order it first lists them. Empty, with a log
// line, when the system cannot tell.
std::vector<Device> devices();

// The named device, if the system has it.
std::optional<Device> device(std::string_view name);

// An IPv6 address as text the way the reference (Python's inet_ntop) writes it: lowercase,
// compressed, without any %scope.
std::string address_text(const asio::ip::address_v6& address);

}  // namespace RNS::netinfo
