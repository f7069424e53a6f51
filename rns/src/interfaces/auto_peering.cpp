/*
 * Keeps the discovery and peer state of a link-local auto-peering interface, driven entirely by
 * the `now` each caller passes in. adopt records each local device with its link-local address and
 * the token it multicasts. discovery_received checks a datagram's leading token against the token
 * the source address would produce, then counts it as an echo from one of our own devices or
 * creates or refreshes a peer. data_received accepts only datagrams from known peers that
 * DuplicateWindow has not just seen. run_jobs expires peers, picks those due a reverse peering
 * token and turns echo timing into per-device reports.
 */
#include "interfaces/auto_peering.h"

#include <cstdio>

#include "interfaces/netinfo.h"
#include "rns/crypto/hashes.h"

namespace RNS {

bool DuplicateWindow::seen(ByteView datagram, double now) {
  const Hash32 hash = to_hash32(Cryptography::sha256(datagram));
  for (std::size_t i = 0; i < count_; ++i) {
    // Only hashes younger than TTL match, so an identical datagram 0.75 s or more later is
    // accepted and stored again. A match returns without refreshing its time, so the window runs
    // from the first arrival.
    if (entries_[i].hash == hash && now < entries_[i].time + TTL) return true;
  }
  // Ring buffer: once 48 entries are held, next_ wraps to 0 and overwrites the oldest.
  entries_[next_] = Entry{hash, now};
  next_ = (next_ + 1) % LENGTH;
  if (count_ < LENGTH) ++count_;
  return false;
}

// ---------------------------------------------------------------------------------------------

std::string AutoPeering::multicast_address(std::string_view group_id, char address_type, char scope) {
  const Bytes hash = Cryptography::sha256(as_bytes(group_id));
  // For example, type '1' and scope '2' start the address as "ff12:0".
  std::string address = std::string("ff") + address_type + scope + ":0";
  for (std::size_t group = 1; group <= 6; ++group) {
    char text[8];
    // Group 1 takes hash bytes 2 and 3 and group 6 takes bytes 12 and 13. The 16-bit value prints
    // without padding to four digits, so 0x0005 gives ":05".
    std::snprintf(text, sizeof text, ":%02x", (hash[2 * group] << 8) | hash[2 * group + 1]);
    address += text;
  }
  return address;
}

Bytes AutoPeering::discovery_token(std::string_view group_id, const asio::ip::address_v6& link_local) {
  return Cryptography::sha256_concat({as_bytes(group_id), as_bytes(netinfo::address_text(link_local))});
}

AutoPeering::AutoPeering(std::string group_id) : group_id_(std::move(group_id)) {}

void AutoPeering::adopt(const std::string& device, const asio::ip::address_v6& link_local, double now) {
  // try_emplace keeps an existing entry, so re-adopting with a new address keeps its echo state.
  // Only a new device gets last_echo = now, which gives it MCAST_ECHO_TIMEOUT before it counts as
  // silent.
  auto [entry, added] = devices_.try_emplace(device);
  entry->second.link_local = link_local;
  entry->second.token = discovery_token(group_id_, link_local);
  if (added) entry->second.last_echo = now;
}

void AutoPeering::forget(const std::string& device) {
  devices_.erase(device);
  std::erase_if(peers_, [&](const auto& item) { return item.second.device == device; });
}

std::optional<ByteView> AutoPeering::token(const std::string& device) const {
  auto found = devices_.find(device);
  if (found == devices_.end()) return std::nullopt;
  return ByteView(found->second.token);
}

std::optional<asio::ip::address_v6> AutoPeering::link_local(const std::string& device) const {
  auto found = devices_.find(device);
  if (found == devices_.end()) return std::nullopt;
  return found->second.link_local;
}

// as RNS/Interfaces/AutoInterface.py, AutoInterface.discovery_handler and add_peer
AutoPeering::Heard AutoPeering::discovery_received(ByteView datagram, const asio::ip::address_v6& source,
                                                   const std::string& device, double now) {
  if (datagram.size() < TOKEN_LENGTH ||
      !equal(datagram.first(TOKEN_LENGTH), discovery_token(group_id_, source))) {
    return Heard::INVALID_TOKEN;
  }
  const Address address = source.to_bytes();
  // Our own addresses are checked before the peers, so an echo never becomes a peer.
  for (auto& [name, own] : devices_) {
    if (own.link_local.to_bytes() == address) {
      // Our own multicast came back: the device's link carries multicast.
      own.last_echo = now;
      own.echoed = true;
      return Heard::ECHO;
    }
  }
  // A new peer's last_outbound starts at now, so its first reverse peering token is due after 5.2
  // s. An existing peer keeps the device it was first heard on.
  auto [peer, added] = peers_.try_emplace(address, Peer{device, now, now});
  if (!added) peer->second.last_heard = now;
  return added ? Heard::NEW_PEER : Heard::KNOWN_PEER;
}

// as RNS/Interfaces/AutoInterface.py, AutoInterfacePeer.process_incoming
bool AutoPeering::data_received(ByteView datagram, const asio::ip::address_v6& source, double now) {
  auto peer = peers_.find(source.to_bytes());
  // Unknown sources are rejected before the window is consulted, so their datagrams are never
  // recorded in it.
  if (peer == peers_.end() || duplicates_.seen(datagram, now)) return false;
  peer->second.last_heard = now;
  return true;
}

// as RNS/Interfaces/AutoInterface.py, AutoInterface.peer_jobs
AutoPeering::JobResults AutoPeering::run_jobs(double now) {
  JobResults results;
  for (auto peer = peers_.begin(); peer != peers_.end();) {
    // Expired peers are removed first so the next loop cannot schedule tokens for them.
    if (now > peer->second.last_heard + PEERING_TIMEOUT) {
      results.timed_out.emplace_back(*peer);
      peer = peers_.erase(peer);
    } else {
      ++peer;
    }
  }
  for (auto& [address, peer] : peers_) {
    if (now > peer.last_outbound + REVERSE_PEERING_INTERVAL) {
      results.reverse_peering.emplace_back(address, peer.device);
      peer.last_outbound = now;
    }
  }
  for (auto& [name, device] : devices_) {
    // timed_out starts empty, and an empty optional compares unequal to both false and true. The
    // first round therefore only records the state and reports neither a loss nor a recovery.
    const bool silent = now - device.last_echo > MCAST_ECHO_TIMEOUT;
    if (silent && device.timed_out == false) results.carrier_lost.push_back(name);
    if (!silent && device.timed_out == true) results.carrier_recovered.push_back(name);
    device.timed_out = silent;
    // reported_silence is set here and nothing resets it, so each device entry is reported at most
    // once.
    if (!device.echoed && !device.reported_silence) {
      results.never_echoed.push_back(name);
      device.reported_silence = true;
    }
  }
  return results;
}

}  // namespace RNS
