/*
 * Builds interfaces from the configuration. For each enabled entry, a builder is chosen by type
 * name, reads the section's keys into that type's settings, and constructs the interface.
 * apply_common then sets the fields shared by all types: mode, OUT, announce cap, bitrate and MTU,
 * and IFAC. Unknown types are skipped with a warning. Any exception while building is rethrown as
 * a RuntimeError naming the entry, which abandons the whole list. The results keep configuration
 * order.
 */
#include "interfaces/stack_interfaces.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "interfaces/auto_interface.h"
#include "interfaces/ifac.h"
#include "interfaces/netinfo.h"
#include "interfaces/tcp_interface.h"
#include "interfaces/udp_interface.h"
#include "rns/config.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

namespace {

std::uint16_t port_value(const ConfigSection& section, std::string_view key) {
  auto value = section.as_int(key);
  // The accepted range is 0 to 65535: 0 passes and 70000 does not.
  if (value < 0 || value > 65535) section.fail(key, "is not a port number");
  return static_cast<std::uint16_t>(value);
}

std::shared_ptr<Interface> tcp_client(const InterfaceConfig& entry, asio::io_context& context, bool synchronous_start) {
  const ConfigSection& section = *entry.section;
  TcpClientSettings settings;
  settings.synchronous_start = synchronous_start;
  settings.target_host = section.as_string("target_host");
  settings.target_port = port_value(section, "target_port");
  if (section.contains("kiss_framing")) settings.kiss_framing = section.as_bool("kiss_framing");
  // The timeout is read as an integer and only then converted to double.
  if (section.contains("connect_timeout")) settings.connect_timeout = static_cast<double>(section.as_int("connect_timeout"));
  if (section.contains("max_reconnect_tries")) settings.max_reconnect_tries = static_cast<int>(section.as_int("max_reconnect_tries"));
  if (section.contains("fixed_mtu")) settings.fixed_mtu = static_cast<std::size_t>(section.as_int("fixed_mtu"));
  return std::make_shared<TcpClientInterface>(entry.name, context, std::move(settings));
}

std::shared_ptr<Interface> tcp_server(const InterfaceConfig& entry, asio::io_context& context) {
  const ConfigSection& section = *entry.section;
  TcpServerSettings settings;
  if (section.contains("device")) {
    // A device key always makes a TCP server entry fail.
    throw RuntimeError("binding to a device is not supported; set listen_ip instead");
  }
  if (section.contains("listen_ip")) settings.listen_ip = section.as_string("listen_ip");
  // as the reference: no port is an error (`port` stands in for listen_port), never a random one
  if (!section.contains("port") && !section.contains("listen_port")) {
    section.fail("listen_port", "is missing: a TCP server needs a port to listen on");
  }
  if (section.contains("port")) settings.listen_port = port_value(section, "port");
  // When both keys are present, listen_port wins because it is assigned last.
  if (section.contains("listen_port")) settings.listen_port = port_value(section, "listen_port");
  if (section.contains("prefer_ipv6")) settings.prefer_ipv6 = section.as_bool("prefer_ipv6");
  if (section.contains("max_connections")) {
    const std::int64_t most = section.as_int("max_connections");
    // For example, 0 gives "is 0, but at least 1 connection is needed".
    if (most < 1) section.fail("max_connections", "is " + std::to_string(most) + ", but at least 1 connection is needed");
    settings.max_connections = static_cast<std::size_t>(most);
  }
  return std::make_shared<TcpServerInterface>(entry.name, context, std::move(settings));
}

// as RNS/Interfaces/UDPInterface.py: `port` fills whichever port is missing, and `device` puts
// its IPv4 broadcast address wherever an address is missing.
std::shared_ptr<Interface> udp(const InterfaceConfig& entry, asio::io_context& context) {
  const ConfigSection& section = *entry.section;
  UdpSettings settings;
  if (section.contains("listen_ip")) settings.listen_ip = section.as_string("listen_ip");
  if (section.contains("listen_port")) settings.listen_port = port_value(section, "listen_port");
  if (section.contains("forward_ip")) settings.forward_ip = section.as_string("forward_ip");
  if (section.contains("forward_port")) settings.forward_port = port_value(section, "forward_port");
  // The specific ports are read first, so port fills only the ones that are missing, whatever
  // order the file lists the keys in.
  if (section.contains("port")) {
    const std::uint16_t port = port_value(section, "port");
    if (!settings.listen_port) settings.listen_port = port;
    if (!settings.forward_port) settings.forward_port = port;
  }
  if (section.contains("device")) {
    const std::string name = section.as_string("device");
    // The device is looked up at build time, and its broadcast address is used as text.
    auto device = netinfo::device(name);
    if (!device || !device->ipv4_broadcast) {
      section.fail("device", "names no network device with an IPv4 broadcast address");
    }
    const std::string broadcast = device->ipv4_broadcast->to_string();
    if (!settings.listen_ip) settings.listen_ip = broadcast;
    if (!settings.forward_ip) settings.forward_ip = broadcast;
  }
  return std::make_shared<UdpInterface>(entry.name, context, std::move(settings));
}

std::string lowercase(std::string text) {
  // The cast to unsigned char keeps tolower within its defined input range for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// as RNS/Interfaces/AutoInterface.py, AutoInterface.__init__
std::shared_ptr<Interface> auto_interface(const InterfaceConfig& entry, asio::io_context& context) {
  const ConfigSection& section = *entry.section;
  AutoInterfaceSettings settings;
  if (section.contains("group_id")) settings.group_id = section.as_string("group_id");
  if (section.contains("discovery_scope")) {
    static constexpr std::pair<std::string_view, char> kScopes[] = {
        {"link", AutoPeering::SCOPE_LINK},
        {"admin", AutoPeering::SCOPE_ADMIN},
        {"site", AutoPeering::SCOPE_SITE},
        {"organisation", AutoPeering::SCOPE_ORGANISATION},
        {"global", AutoPeering::SCOPE_GLOBAL}};
    // Lowercasing lets "Link" or "GLOBAL" match.
    const std::string scope = lowercase(section.as_string("discovery_scope"));
    auto found = std::find_if(std::begin(kScopes), std::end(kScopes), [&](const auto& item) { return item.first == scope; });
    if (found == std::end(kScopes)) section.fail("discovery_scope", "is not link, admin, site, organisation or global");
    settings.discovery_scope = found->second;
  }
  // Anything but "permanent" means temporary, as in the reference.
  if (section.contains("multicast_address_type") && lowercase(section.as_string("multicast_address_type")) == "permanent") {
    settings.multicast_address_type = AutoPeering::MULTICAST_PERMANENT_ADDRESS_TYPE;
  }
  if (section.contains("discovery_port")) settings.discovery_port = port_value(section, "discovery_port");
  if (section.contains("data_port")) settings.data_port = port_value(section, "data_port");
  if (section.contains("devices")) settings.devices = section.as_list("devices");
  if (section.contains("ignored_devices")) settings.ignored_devices = section.as_list("ignored_devices");
  return std::make_shared<AutoInterface>(entry.name, context, std::move(settings));
}

void apply_common(Interface& interface, const InterfaceConfig& entry) {
  // The configured mode number is cast directly to Interface::Mode.
  interface.mode = static_cast<Interface::Mode>(entry.mode);
  interface.OUT = entry.outgoing;
  interface.announce_cap = entry.announce_cap;
  if (entry.bitrate) {
    interface.bitrate = static_cast<std::uint64_t>(*entry.bitrate);
    // The new bitrate affects HW_MTU only if the interface has AUTOCONFIGURE_MTU set; for example,
    // 1,000,000,000 gives 524,288.
    interface.optimise_mtu();
  }
  // Either a network name or a passphrase turns on IFAC, which then adds its size to
  // max_frame_length.
  if (entry.network_name || entry.passphrase) {
    interface.ifac = std::make_shared<const Ifac>(entry.network_name, entry.passphrase,
                                                  entry.ifac_size.value_or(Interface::DEFAULT_IFAC_SIZE));
  }
}

}  // namespace

std::vector<std::shared_ptr<Interface>> interfaces_from_config(const ReticulumConfig& config, asio::io_context& context,
                                                               bool synchronous_start) {
  std::vector<std::shared_ptr<Interface>> built;
  for (const InterfaceConfig& entry : config.interfaces()) {
    // Disabled entries are only logged at debug level.
    if (!entry.enabled) {
      log("Skipping disabled interface \"" + entry.name + "\"", LOG_DEBUG);
      continue;
    }
    std::shared_ptr<Interface> interface;
    try {
      if (entry.type == "TCPClientInterface") {
        interface = tcp_client(entry, context, synchronous_start);
      } else if (entry.type == "TCPServerInterface") {
        interface = tcp_server(entry, context);
      } else if (entry.type == "UDPInterface") {
        interface = udp(entry, context);
      } else if (entry.type == "AutoInterface") {
        interface = auto_interface(entry, context);
      } else {
        log("The interface \"" + entry.name + "\" has type " + entry.type + ", which this stack does not implement; skipping it",
            LOG_WARNING);
        continue;
      }
      // apply_common runs inside the try, so its failures are also reported with the interface's
      // name.
      apply_common(*interface, entry);
    } catch (const std::exception& error) {
      // Interfaces already built are discarded along with the vector when this propagates.
      throw RuntimeError("The interface \"" + entry.name + "\" could not be created: " + error.what());
    }
    built.push_back(std::move(interface));
  }
  return built;
}

}  // namespace RNS
