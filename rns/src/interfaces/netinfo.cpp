/*
 * Enumerates network devices with getifaddrs, which returns one entry per address. Entries are
 * merged by name into one Device each, in first-seen order. Each Device keeps flags from its first
 * entry, its last IPv6 fe80 address and its first IPv4 broadcast address. The list is freed by a
 * unique_ptr, so it is also released if building the vector throws.
 */
#include "interfaces/netinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "rns/log.h"

namespace RNS::netinfo {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

asio::ip::address_v6 ipv6_of(const sockaddr* address) {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  asio::ip::address_v6::bytes_type bytes;
  // Both sides are in network byte order, so the 16 bytes copy across unchanged.
  std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
  return asio::ip::address_v6(bytes);
}

asio::ip::address_v4 ipv4_of(const sockaddr* address) {
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
  asio::ip::address_v4::bytes_type bytes;
  // s_addr and bytes_type are both in network order, so no byte swap is needed.
  std::memcpy(bytes.data(), &in4->sin_addr.s_addr, bytes.size());
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::vector<Device> devices() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    log(std::string("Could not list the network devices: ") + std::strerror(errno), LOG_ERROR);
    return {};
  }
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<Device> found;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // A linear search keeps devices in the order getifaddrs first names them.
    auto device = std::find_if(found.begin(), found.end(), [&](const Device& d) { return d.name == entry->ifa_name; });
    if (device == found.end()) {
      Device added;
      added.name = entry->ifa_name;
      added.index = if_nametoindex(entry->ifa_name);
      // Flags are read only from the first entry of each name.
      added.up = (entry->ifa_flags & IFF_UP) != 0;
      added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      added.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
      found.push_back(std::move(added));
      device = std::prev(found.end());
    }
    // Entries without an address still create their device, so address-less devices are listed.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      auto address = ipv6_of(entry->ifa_addr);
      // The reference takes addresses whose text starts with "fe80:".
      const auto bytes = address.to_bytes();
      // Only the first two bytes are compared. Each later match overwrites the earlier one, so the
      // last address wins.
      if (bytes[0] == 0xfe && bytes[1] == 0x80) device->link_local = address;
    } else if (entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_BROADCAST) != 0 &&
               entry->ifa_broadaddr != nullptr && !device->ipv4_broadcast) {
      device->ipv4_broadcast = ipv4_of(entry->ifa_broadaddr);
    }
  }
  return found;
}

std::optional<Device> device(std::string_view name) {
  // Every call enumerates afresh and returns the first device with that name.
  for (auto& candidate : devices()) {
    if (candidate.name == name) return std::move(candidate);
  }
  return std::nullopt;
}

std::string address_text(const asio::ip::address_v6& address) {
  // Rebuilding the address from bytes drops any scope id, so the text has no %scope.
  return asio::ip::address_v6(address.to_bytes()).to_string();
}

}  // namespace RNS::netinfo
