/*
 * Runs one AutoInterface over every usable network device: each device gets a multicast discovery
 * socket on discovery_port, a unicast reverse-peering socket on discovery_port + 1 and a data
 * socket on data_port, while one unbound outbound socket sends everything. Two io_context timers
 * repeat themselves: one multicasts discovery tokens, the other runs AutoPeering's jobs, logs
 * timeouts and carrier changes, sends reverse-peering tokens and reopens devices whose link-local
 * address changed. AutoPeering keeps the peer table; incoming discovery datagrams feed it, and
 * data reaches process_incoming only when it accepts the sender. Timer callbacks hold the shared
 * alive_ flag, so one firing after destruction does nothing.
 */
#include "interfaces/auto_interface.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <asio/ip/multicast.hpp>

#include "interfaces/netinfo.h"
#include "rns/error.h"
#include "rns/log.h"

namespace RNS {

namespace {

// Discovery datagrams carry a 32-byte token; the reference reads up to this much of each.
constexpr std::size_t kDiscoveryDatagramMax = 1024;

// Exact, case-sensitive match on the whole device name.
bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Discovery ports are shared with whoever else on this machine runs discovery.
void share_port(asio::ip::udp::socket& socket) {
  // Both options are set so that several processes on this machine can bind the same discovery
  // port; a failing SO_REUSEPORT throws rather than leaving a socket that would clash.
  socket.set_option(asio::socket_base::reuse_address(true));
  int on = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    throw SystemError(errno, std::generic_category(), "SO_REUSEPORT");
  }
}

// Keeps the address bytes and sets the scope id to the device index; a link-local address means
// nothing without the device it is on.
asio::ip::address_v6 scoped(const asio::ip::address_v6& address, unsigned index) {
  return asio::ip::address_v6(address.to_bytes(), index);
}

// Fractional seconds, such as 1.6, become a steady_clock duration truncated to the clock's tick.
std::chrono::steady_clock::duration after(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

AutoInterface::AutoInterface(std::string name, asio::io_context& context, AutoInterfaceSettings settings)
    : Interface(std::move(name)),
      context_(context),
      settings_(std::move(settings)),
      multicast_address_(AutoPeering::multicast_address(settings_.group_id, settings_.multicast_address_type,
                                                        settings_.discovery_scope)),
      group_(asio::ip::make_address_v6(multicast_address_)),
      peering_(settings_.group_id),
      discovery_timer_(context),
      jobs_timer_(context) {
  // The reverse-peering port is discovery_port + 1, which at 65535 would wrap to 0 in a uint16_t.
  if (settings_.discovery_port == 65535) {
    throw InvalidArgumentError("discovery_port must leave room for the reverse peering port above it");
  }
  HW_MTU = HW_MTU_BYTES;
  FIXED_MTU = true;
  bitrate = BITRATE_GUESS;
}

// Pending timer callbacks hold their own copy of this flag and check it before touching this
// object.
AutoInterface::~AutoInterface() { *alive_ = false; }

std::string AutoInterface::to_string() const { return "AutoInterface[" + name + "]"; }

double AutoInterface::startup_wait() const {
  // One fifth longer than an announce interval, so the first round of tokens can arrive; zero when
  // no device is in use.
  return devices_.empty() ? 0.0 : AutoPeering::ANNOUNCE_INTERVAL * 1.2;
}

std::vector<std::string> AutoInterface::adopted_devices() const {
  std::vector<std::string> names;
  for (const auto& [device_name, device] : devices_) names.push_back(device_name);
  return names;
}

// Steady-clock seconds, so peer timestamps and timeouts do not jump when the wall clock is set.
double AutoInterface::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Devices

bool AutoInterface::eligible(const netinfo::Device& device) const {
  // Logs why the device is left out and returns false, so each filter below is one line; an
  // ignored device stays out even when it is also listed in devices.
  auto skip = [&](const char* reason) {
    log_lazy(LOG_EXTREME, [&] { return to_string() + " leaves out " + device.name + ": " + reason; });
    return false;
  };
  if (listed(settings_.ignored_devices, device.name)) return skip("it is ignored");
  if (!settings_.devices.empty() && !listed(settings_.devices, device.name)) return skip("it is not among the devices");
  if (device.loopback) return skip("it is a loopback device");
  if (!device.up || !device.multicast) return skip("it is down or has no multicast");
  if (!device.link_local) return skip("it has no IPv6 link-local address");
  return true;
}

// Every socket and receiver is built before any receiver starts, so a failure partway leaves
// nothing running.
bool AutoInterface::open(const std::string& device_name, Device& device) {
  try {
    asio::ip::udp::socket unicast(context_, asio::ip::udp::v6());
    share_port(unicast);
    unicast.bind({scoped(device.link_local, device.index), static_cast<std::uint16_t>(settings_.discovery_port + 1)});

    asio::ip::udp::socket multicast(context_, asio::ip::udp::v6());
    share_port(multicast);
    // The group is joined on this device's index so the multicast arrives on this device only.
    multicast.set_option(asio::ip::multicast::join_group(group_, device.index));
    // With link scope the group address needs the device as its scope to bind.
    const bool link_scope = settings_.discovery_scope == AutoPeering::SCOPE_LINK;
    multicast.bind({link_scope ? scoped(group_, device.index) : group_, settings_.discovery_port});

    asio::ip::udp::socket data(context_, asio::ip::udp::v6());
    // Unlike the discovery sockets, the data socket gets no port sharing.
    data.bind({scoped(device.link_local, device.index), settings_.data_port});

    // device_name is captured by value, since the reference passed in may not outlive the
    // receiver.
    auto on_discovery = [this, device_name](ByteView datagram, const asio::ip::udp::endpoint& sender) {
      discovery_received(datagram, sender, device_name);
    };
    device.unicast_discovery = std::make_unique<DatagramReceiver>(
        std::move(unicast), kDiscoveryDatagramMax, on_discovery, to_string() + " reverse peering on " + device_name);
    device.multicast_discovery = std::make_unique<DatagramReceiver>(
        std::move(multicast), kDiscoveryDatagramMax, on_discovery, to_string() + " discovery on " + device_name);
    device.data = std::make_unique<DatagramReceiver>(
        std::move(data), max_frame_length(),
        [this](ByteView datagram, const asio::ip::udp::endpoint& sender) { data_received(datagram, sender); },
        to_string() + " data on " + device_name);
  } catch (const std::system_error& error) {
    log(to_string() + " cannot use the device " + device_name + " (" + netinfo::address_text(device.link_local) +
            "): " + error.what(),
        LOG_ERROR);
    return false;
  }
  device.unicast_discovery->start();
  device.multicast_discovery->start();
  device.data->start();
  log_lazy(LOG_EXTREME, [&] {
    return to_string() + " uses " + device_name + " with " + netinfo::address_text(device.link_local) + ", group " +
           multicast_address_;
  });
  return true;
}

void AutoInterface::on_attached() {
  const double started = now();
  for (const auto& candidate : netinfo::devices()) {
    if (!eligible(candidate)) continue;
    // Fields in declaration order: index, link-local address, then the three receivers, all empty
    // until open fills them.
    Device device{candidate.index, *candidate.link_local, nullptr, nullptr, nullptr};
    // A device whose sockets fail here is not kept in devices_, so follow_address_changes never
    // retries it.
    if (!open(candidate.name, device)) continue;
    // One timestamp, taken before the loop, stands for all devices adopted in this pass.
    peering_.adopt(candidate.name, device.link_local, started);
    devices_.emplace(candidate.name, std::move(device));
  }
  if (devices_.empty()) {
    log(to_string() + " found no network device it can use (up, with multicast and an IPv6 link-local address) and stays offline",
        LOG_WARNING);
    return;
  }
  try {
    outbound_.emplace(context_, asio::ip::udp::v6());
  } catch (const std::system_error& error) {
    log(to_string() + " cannot open a socket to send from and stays offline: " + error.what(), LOG_ERROR);
    // Clearing the devices destroys their receivers, so an interface left offline holds no
    // sockets.
    devices_.clear();
    return;
  }
  // Set only after every socket exists, as process_outgoing and data_received check it.
  online = true;
  log_lazy(LOG_VERBOSE, [&] {
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.2f", startup_wait());
    return to_string() + " discovering peers for " + seconds + " seconds...";
  });
  send_discovery_tokens();
  jobs_timer_.expires_after(after(AutoPeering::PEER_JOB_INTERVAL));
  // Cancelling gives the callback an error, and after detach the flag is set; either stops the
  // chain.
  jobs_timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (!error && *alive && !detached) run_peer_jobs();
  });
}

void AutoInterface::on_detached() {
  // Timers go first so no callback rearms; dropping outbound_ makes process_outgoing count drops.
  discovery_timer_.cancel();
  jobs_timer_.cancel();
  devices_.clear();
  outbound_.reset();
}

// ---------------------------------------------------------------------------------------------
// Discovery

// as RNS/Interfaces/AutoInterface.py, AutoInterface.peer_announce
void AutoInterface::send_discovery_tokens() {
  for (const auto& entry : devices_) {
    const std::string& device_name = entry.first;
    const Device& device = entry.second;
    auto token = peering_.token(device_name);
    // Devices that have no open data socket or no token are skipped this round.
    if (!device.data || !token) continue;
    std::error_code error;
    // The outbound interface is set per device so each multicast leaves on that device.
    outbound_->set_option(asio::ip::multicast::outbound_interface(device.index), error);
    if (!error) send_datagram(*outbound_, *token, {scoped(group_, device.index), settings_.discovery_port}, error);
    // Errors come back through the error code and are never thrown, so one device cannot stop the
    // others.
    if (error) {
      // Echo time-outs report a lost carrier; this only adds detail.
      log_lazy(LOG_DEBUG, [&] { return to_string() + " could not multicast on " + device_name + ": " + error.message(); });
    }
  }
  // Rearms itself, so tokens repeat every ANNOUNCE_INTERVAL until detach.
  discovery_timer_.expires_after(after(AutoPeering::ANNOUNCE_INTERVAL));
  discovery_timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (!error && *alive && !detached) send_discovery_tokens();
  });
}

void AutoInterface::discovery_received(ByteView datagram, const asio::ip::udp::endpoint& sender,
                                       const std::string& device) {
  // IPv4 senders cannot be link-local IPv6 peers and are dropped.
  if (!sender.address().is_v6()) return;
  const auto source = sender.address().to_v6();
  switch (peering_.discovery_received(datagram, source, device, now())) {
    case AutoPeering::Heard::INVALID_TOKEN:
      log_lazy(LOG_DEBUG, [&] {
        return to_string() + " got a discovery datagram with a wrong token from " + netinfo::address_text(source) +
               " on " + device;
      });
      break;
    case AutoPeering::Heard::NEW_PEER:
      log_lazy(LOG_DEBUG, [&] { return to_string() + " added peer " + netinfo::address_text(source) + " on " + device; });
      break;
    case AutoPeering::Heard::ECHO:
    // Echoes of this machine's own tokens and datagrams from known peers are not logged.
    case AutoPeering::Heard::KNOWN_PEER:
      break;
  }
}

// as RNS/Interfaces/AutoInterface.py, AutoInterface.peer_jobs
void AutoInterface::run_peer_jobs() {
  const double time = now();
  auto results = peering_.run_jobs(time);
  for (const auto& removed : results.timed_out) {
    log_lazy(LOG_DEBUG, [&] {
      return to_string() + " removed peer " + netinfo::address_text(asio::ip::address_v6(removed.first)) + " on " +
             removed.second.device;
    });
  }
  for (const auto& [address, device] : results.reverse_peering) {
    if (auto token = peering_.token(device)) {
      // The token goes by unicast to the peer's reverse-peering port, scoped to the device it was
      // heard on.
      send(*token, endpoint_of(address, device, static_cast<std::uint16_t>(settings_.discovery_port + 1)));
    }
  }
  follow_address_changes(time);
  for (const auto& device : results.carrier_lost) {
    log(to_string() + " hears no multicast echo on " + device + " any more; the carrier may be lost", LOG_WARNING);
  }
  for (const auto& device : results.carrier_recovered) {
    log(to_string() + " hears multicast echoes on " + device + " again; the carrier is back", LOG_WARNING);
  }
  for (const auto& device : results.never_echoed) {
    log(to_string() + " has heard no echo of its own multicast on " + device +
            "; the network hardware or a firewall may block multicast",
        LOG_ERROR);
  }
  // Rearmed after the work, so the interval counts from the end of this round.
  jobs_timer_.expires_after(after(AutoPeering::PEER_JOB_INTERVAL));
  jobs_timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (!error && *alive && !detached) run_peer_jobs();
  });
}

// A device whose link-local address changed gets its sockets opened again on the new one; one
// whose sockets could not be opened is tried again at the next round.
void AutoInterface::follow_address_changes(double time) {
  // Devices that have vanished or lost their link-local address keep their old sockets and state.
  const auto present = netinfo::devices();
  for (auto& entry : devices_) {
    const std::string& device_name = entry.first;
    Device& device = entry.second;
    auto found = std::find_if(present.begin(), present.end(),
                              [&](const netinfo::Device& candidate) { return candidate.name == device_name; });
    if (found == present.end() || !found->link_local) continue;
    // An unchanged address is skipped only when the data socket exists; one whose open failed
    // earlier is retried even on the same address.
    if (*found->link_local == device.link_local && device.data) continue;
    log_lazy(LOG_DEBUG, [&] {
      return to_string() + " reopens " + device_name + " on its link-local address " + netinfo::address_text(*found->link_local);
    });
    // The assignment destroys the old receivers, closing their sockets before the new ones bind.
    device = Device{found->index, *found->link_local, nullptr, nullptr, nullptr};
    if (open(device_name, device)) peering_.adopt(device_name, device.link_local, time);
  }
}

// ---------------------------------------------------------------------------------------------
// Data

void AutoInterface::data_received(ByteView datagram, const asio::ip::udp::endpoint& sender) {
  // Datagrams arriving while offline, from IPv4 senders or too long for a frame are dropped.
  if (!online || !sender.address().is_v6() || !datagram_fits(datagram.size())) return;
  if (peering_.data_received(datagram, sender.address().to_v6(), now())) process_incoming(datagram);
}

asio::ip::udp::endpoint AutoInterface::endpoint_of(const AutoPeering::Address& peer, const std::string& device,
                                                   std::uint16_t port) const {
  auto found = devices_.find(device);
  // A device no longer in use gives scope 0.
  const unsigned index = found != devices_.end() ? found->second.index : 0;
  return {asio::ip::address_v6(peer, index), port};
}

bool AutoInterface::send(ByteView datagram, const asio::ip::udp::endpoint& to) {
  std::error_code error;
  if (send_datagram(*outbound_, datagram, to, error)) return true;
  // A full send buffer is logged at debug level, while any other failure is an error.
  const int level = error == asio::error::would_block ? LOG_DEBUG : LOG_ERROR;
  log_lazy(level, [&] { return to_string() + " could not send to " + to.address().to_string() + ": " + error.message(); });
  return false;
}

void AutoInterface::process_outgoing(ByteView raw) {
  if (!online || !outbound_) {
    // A packet offered while offline is counted as dropped.
    ++dropped;
    return;
  }
  for (const auto& [address, peer] : peering_.peers()) {
    // Every peer gets its own copy, and each successful send counts, so three peers count the
    // packet's bytes three times.
    if (send(raw, endpoint_of(address, peer.device, settings_.data_port))) count_sent(raw.size());
  }
}

}  // namespace RNS
