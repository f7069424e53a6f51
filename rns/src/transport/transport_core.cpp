/*
 * Routes packets between interfaces and keeps the routing tables. Interfaces are owned through
 * shared_ptr in interfaces_, while the path, reverse, link and announce tables hold raw Interface
 * pointers, so remove_interface purges every entry that names the interface. inbound strips the
 * access code, unpacks the packet, adjusts hops, filters duplicates, repeats local PLAIN
 * broadcasts, forwards in transport or along a carried link, and then dispatches by packet type.
 * outbound sends a directed packet along a known path; otherwise it broadcasts on every outgoing
 * interface. start arms a timer that runs the periodic jobs every JOB_INTERVAL until stop cancels
 * it.
 */
#include "transport/transport_core.h"

#include <algorithm>
#include <chrono>

#include "core/stack.h"
#include "destination_state.h"
#include "interfaces/ifac.h"
#include "link/link_state.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/packet_builders.h"

namespace RNS::transport {

// The timer is bound to the loop but not armed; nothing periodic runs until start.
TransportCore::TransportCore(core::Stack& stack, Identity identity, TransportSettings settings)
    : stack_(stack),
      identity_(std::move(identity)),
      identity_hash_(to_hash16(identity_.hash())),
      settings_(settings),
      job_timer_(stack.loop.context()) {}

TransportCore::~TransportCore() = default;

// Monotonic seconds, unaffected by wall clock changes. All table timestamps and timeouts here use
// this clock, while known destinations and ratchets are stamped with the wall clock.
double TransportCore::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Only the identity and settings change; existing tables stay. identity_hash_ is recomputed so
// that transport ids compare against the new identity.
void TransportCore::assume_instance_role(Identity identity, TransportSettings settings) {
  identity_ = std::move(identity);
  identity_hash_ = to_hash16(identity_.hash());
  settings_ = settings;
}

// Setting the three stamps to now makes each periodic task wait its full interval before its first
// run.
void TransportCore::start() {
  announces_last_checked_ = now();
  tables_last_culled_ = now();
  cache_last_cleaned_ = now();
  schedule_jobs();
}

// A second call returns at once. Links are torn down from a copy, because teardown may change
// links_, and before stopped_ is set, since outbound refuses to send after stop.
void TransportCore::stop() {
  if (stopped_) return;
  auto links = links_;
  for (auto& [id, link] : links) link->teardown();
  stopped_ = true;
  job_timer_.cancel();
  // The shared-instance listener goes first: its programs, seeing their connections end, find
  // the address free and one of them can take the instance's place at once.
  std::stable_partition(interfaces_.begin(), interfaces_.end(), [](const auto& interface) {
    return interface->role == Interface::Role::LOCAL_SERVER;
  });
  // Interfaces are detached after the timer is cancelled, so no job runs against a half-removed
  // list.
  for (auto& interface : interfaces_) interface->detach();
  interfaces_.clear();
  local_client_interfaces_.clear();
  shared_instance_interface_ = nullptr;
  links_.clear();
  // Path waiters are woken so they can see the stop instead of waiting on.
  notify_path_waiters();
}

// ---------------------------------------------------------------------------------------------
// Interfaces

void TransportCore::add_interface(std::shared_ptr<Interface> interface) {
  // Interfaces added after stop are ignored. The raw pointers kept in the role lists point into
  // objects owned by interfaces_.
  if (stopped_) return;
  Interface& added = *interface;
  interfaces_.push_back(std::move(interface));
  if (added.role == Interface::Role::LOCAL_CLIENT) local_client_interfaces_.push_back(&added);
  if (added.role == Interface::Role::SHARED_INSTANCE) shared_instance_interface_ = &added;
  // Attached only after it is recorded, so traffic arriving right away finds it registered.
  added.attach(*this);
  log_lazy(LOG_VERBOSE, [&] { return "Added interface " + added.to_string(); });
}

void TransportCore::remove_interface(Interface& interface) {
  auto found = std::find_if(interfaces_.begin(), interfaces_.end(),
                            [&](const auto& candidate) { return candidate.get() == &interface; });
  if (found == interfaces_.end()) return;
  // Holds the interface alive until cleanup ends, since erasing it from interfaces_ may have
  // released the last owner.
  auto keep_alive = *found;
  interfaces_.erase(found);
  std::erase(local_client_interfaces_, &interface);
  if (shared_instance_interface_ == &interface) shared_instance_interface_ = nullptr;

  // Nothing may keep pointing at a gone interface: drop every table entry that uses it.
  std::erase_if(path_table_, [&](const auto& item) { return item.second.receiving_interface == &interface; });
  std::erase_if(reverse_table_, [&](const auto& item) {
    return item.second.received_on == &interface || item.second.outbound == &interface;
  });
  std::erase_if(link_table_, [&](const auto& item) {
    return item.second.received_on == &interface || item.second.next_hop_interface == &interface;
  });
  std::erase_if(announce_table_, [&](const auto& item) { return item.second.attached_interface == &interface; });
  std::erase_if(held_announces_, [&](const auto& item) { return item.second.attached_interface == &interface; });
  std::erase_if(discovery_path_requests_,
                [&](const auto& item) { return item.second.requesting_interface == &interface; });
  std::erase_if(pending_local_path_requests_, [&](const auto& item) { return item.second == &interface; });
  tunnels_.interface_gone(interface);
  // Copied because interface_gone may change links_.
  auto links = links_;
  for (auto& [id, link] : links) {
    if (link->attached_interface() == &interface) link->interface_gone();
  }
  interface.detach();
  // The storage layer is told when a local program disconnects.
  if (interface.role == Interface::Role::LOCAL_CLIENT && stack_.storage) stack_.storage->local_program_left();
  log_lazy(LOG_VERBOSE, [&] { return "Removed interface " + interface.to_string(); });
}

// as RNS/Transport.py, Transport.shared_connection_disappeared
void TransportCore::shared_connection_disappeared() {
  // Drops all learned routing state and tears links down first. Registered destinations stay, so
  // shared_connection_reappeared can announce them again.
  auto links = links_;
  for (auto& [id, link] : links) link->teardown();
  announce_table_.clear();
  path_table_.clear();
  reverse_table_.clear();
  link_table_.clear();
  held_announces_.clear();
  announce_cache_.clear();
  tunnels_.clear();
}

// as RNS/Transport.py, Transport.shared_connection_reappeared
void TransportCore::shared_connection_reappeared() {
  // Each SINGLE destination that is still alive is announced as a path response, so the instance
  // learns it without a network-wide announce.
  if (!is_connected_to_shared_instance()) return;
  for (auto& [hash, weak] : destinations_) {
    auto destination = weak.lock();
    if (destination && destination->type == DestinationState::SINGLE) announce(*destination, std::nullopt, true);
  }
}

bool TransportCore::has_interface(const Interface* interface) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(),
                     [&](const auto& candidate) { return candidate.get() == interface; });
}

std::uint8_t TransportCore::hops_on_arrival(std::uint8_t hops, const Interface& from) const {
  // The local socket between a shared instance and its programs is not a hop.
  if (!local_client_interfaces_.empty()) return is_local_client(&from) ? hops : hops + 1;
  return &from == shared_instance_interface_ ? hops : hops + 1;
}

bool TransportCore::is_local_client(const Interface* interface) const {
  return interface != nullptr && interface->role == Interface::Role::LOCAL_CLIENT;
}

// as RNS/Transport.py, Transport.transmit
void TransportCore::transmit(Interface& interface, ByteView raw) {
  // Detached interfaces drop packets silently. Errors are caught only when an access code is
  // applied; the plain path lets them propagate.
  if (interface.detached) return;
  if (!interface.ifac) {
    interface.process_outgoing(raw);
    return;
  }
  try {
    interface.process_outgoing(interface.ifac->apply(raw));
  } catch (const std::exception& error) {
    log("Error while transmitting on " + interface.to_string() + ": " + error.what(), LOG_ERROR);
  }
}

void TransportCore::remember_packet_hash(const Hash32& hash) {
  // Behind a shared instance the instance filters duplicates for us.
  if (!is_connected_to_shared_instance()) packet_hashlist_.add(hash);
}

// ---------------------------------------------------------------------------------------------
// Inbound

bool TransportCore::for_local_client(const Packet& packet) const {
  // Announces never count. A 0-hop path can only come from a local program, since only that link
  // leaves hops unchanged.
  if (packet.packet_type == Packet::ANNOUNCE) return false;
  auto path = path_table_.find(to_hash16(packet.destination_hash));
  return path != path_table_.end() && path->second.hops == 0;
}

bool TransportCore::never_filtered(std::uint8_t context) {
  // These contexts pass the filter even when their hash has been seen before.
  switch (context) {
    case Packet::KEEPALIVE:
    case Packet::RESOURCE_REQ:
    case Packet::RESOURCE_PRF:
    case Packet::RESOURCE:
    case Packet::CACHE_REQUEST:
    case Packet::CHANNEL:
      return true;
    default:
      return false;
  }
}

// as RNS/Transport.py, Transport.packet_filter
bool TransportCore::packet_filter(const Packet& packet, const Hash32& hash) const {
  // Behind a shared instance every packet is accepted.
  if (is_connected_to_shared_instance()) return true;
  // A non-announce packet in transport for another node is not ours to carry.
  if (packet.transport_id && packet.packet_type != Packet::ANNOUNCE && !equal(*packet.transport_id, identity_hash_)) {
    return false;
  }
  if (never_filtered(packet.context)) return true;
  // PLAIN and GROUP traffic is taken only as non-announce packets within one hop.
  if (packet.destination_type == DestinationType::PLAIN || packet.destination_type == DestinationType::GROUP) {
    return packet.packet_type != Packet::ANNOUNCE && packet.hops <= 1;
  }
  if (!packet_hashlist_.contains(hash)) return true;
  // A repeated hash is let through only for SINGLE announces, so handle_announce can count
  // neighbours' rebroadcasts and weigh alternative paths.
  return packet.packet_type == Packet::ANNOUNCE && packet.destination_type == DestinationType::SINGLE;
}

// as RNS/Transport.py, Transport.inbound
void TransportCore::inbound(ByteView raw, Interface& from) {
  stack_.loop.assert_core_thread();
  // Packets of two bytes or fewer are dropped before any parsing.
  if (stopped_ || raw.size() <= 2) return;
  // Traffic taken by inbound_link_traffic goes no further.
  if (inbound_link_traffic(raw, from)) return;
  // A closed interface takes only packets with a valid access code; an open one takes none that
  // carry a code, since they are meant for another network.
  std::optional<Bytes> stripped;
  if (from.ifac) {
    stripped = from.ifac->strip(raw);
    if (!stripped) {
      log_lazy(LOG_EXTREME, [&] { return "Dropped packet without a valid access code on " + from.to_string(); });
      return;
    }
    raw = *stripped;
  } else if ((raw[0] & Packet::IFAC_FLAG) != 0) {
    log_lazy(LOG_EXTREME, [&] { return "Dropped packet with an interface access code on " + from.to_string(); });
    return;
  }
  auto unpacked = Packet::unpack(raw);
  if (!unpacked) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped malformed packet received on " + from.to_string(); });
    return;
  }
  Packet& packet = *unpacked;
  packet.packet_hash = packet.get_hash();
  packet.receiving_interface = &from;
  const Hash32 hash = to_hash32(packet.packet_hash);
  const Hash16 destination = to_hash16(packet.destination_hash);

  // Hops are adjusted before filtering, so the one-hop rule in packet_filter sees the count on
  // arrival here.
  packet.hops = hops_on_arrival(packet.hops, from);

  if (!packet_filter(packet, hash)) {
    log_lazy(LOG_EXTREME, [&] { return "Filtered packet with hash " + prettyhexrep(hash); });
    return;
  }
  // Link traffic and link request proofs are remembered only once we know they are ours.
  if (!link_table_.contains(destination) &&
      !(packet.packet_type == Packet::PROOF && packet.context == Packet::LRPROOF)) {
    remember_packet_hash(hash);
  }

  const bool from_local_client = is_local_client(&from);
  const bool to_local_client = for_local_client(packet);
  bool for_local_client_link = false;
  // Marks link traffic whose carried link has a local program on either side.
  if (packet.packet_type != Packet::ANNOUNCE) {
    if (auto entry = link_table_.find(destination); entry != link_table_.end()) {
      for_local_client_link = is_local_client(entry->second.next_hop_interface) ||
                              is_local_client(entry->second.received_on);
    }
  }
  bool proof_for_local_client = false;
  // For a proof, the destination field holds the truncated hash of the proved packet, the key
  // forward_in_transport uses in the reverse table.
  if (auto reverse = reverse_table_.find(destination); reverse != reverse_table_.end()) {
    proof_for_local_client = is_local_client(reverse->second.received_on);
  }

  // PLAIN broadcasts to and from local programs are repeated; they never enter transport.
  if (packet.destination_type == DestinationType::PLAIN && packet.transport_type == TransportType::BROADCAST &&
      !is_control_destination(destination)) {
    if (from_local_client) {
      for (auto& interface : interfaces_) {
        if (interface.get() != &from) transmit(*interface, packet.raw);
      }
    } else {
      for (Interface* interface : local_client_interfaces_) transmit(*interface, packet.raw);
    }
  }

  bool link_request_handled = false;
  // Forwarding happens only on a transport node or when a local program is involved.
  if (settings_.transport_enabled || from_local_client || to_local_client || for_local_client_link) {
    forward_in_transport(packet, from, to_local_client, link_request_handled);
    forward_on_link_table(packet, from);
  }

  // Local handling comes after forwarding; a link request already carried onward is not handled
  // here.
  switch (packet.packet_type) {
    case Packet::ANNOUNCE:
      handle_announce(packet, from);
      break;
    case Packet::LINKREQUEST:
      if (!link_request_handled) handle_link_request(packet, from);
      break;
    case Packet::DATA:
      handle_data(packet, from);
      break;
    case Packet::PROOF:
      handle_proof(packet, from, from_local_client, for_local_client_link, proof_for_local_client);
      break;
    default:
      break;
  }
}

// as RNS/Transport.py, Transport.inbound, general transport handling
void TransportCore::forward_in_transport(const Packet& packet, Interface& from, bool to_local_client,
                                         bool& link_request_handled) {
  // Announces are carried by the announce table, never here.
  if (packet.packet_type == Packet::ANNOUNCE) return;
  // A packet for a program behind this shared instance lost its transport id on the way (the
  // program looks directly reachable); it is ours to carry.
  bool addressed_to_us = packet.transport_id ? equal(*packet.transport_id, identity_hash_) : to_local_client;
  if (!addressed_to_us) return;

  const Hash16 destination = to_hash16(packet.destination_hash);
  auto path = path_table_.find(destination);
  if (path == path_table_.end()) {
    log_lazy(LOG_EXTREME, [&] {
      return "Got packet in transport, but no known path to final destination " + prettyhexrep(destination) +
             ". Dropping packet.";
    });
    return;
  }
  PathEntry& entry = path->second;
  const std::uint8_t remaining_hops = entry.hops;
  Bytes forwarded;
  // Header rewrite by distance: more than one hop swaps in the next hop's transport id; exactly
  // one strips the transport header, since the next receiver is the destination; zero means a
  // local program, and only the hop count is updated.
  if (remaining_hops > 1) {
    forwarded = with_next_hop(packet.raw, packet.hops, entry.next_hop);
  } else if (remaining_hops == 1) {
    forwarded = without_transport_id(packet.raw, packet.hops);
  } else {
    forwarded = with_hops(packet.raw, packet.hops);
  }
  // The interface the path's announce came in on is the way back toward the destination.
  Interface& outbound_interface = *entry.receiving_interface;

  if (packet.packet_type == Packet::LINKREQUEST) {
    const double timestamp = now();
    // If clamp_link_request_mtu refuses the request, it is dropped without a link table entry.
    if (!clamp_link_request_mtu(forwarded, packet, &from, outbound_interface)) return;
    LinkTableEntry link_entry;
    link_entry.timestamp = timestamp;
    link_entry.next_hop = entry.next_hop;
    link_entry.next_hop_interface = &outbound_interface;
    link_entry.remaining_hops = remaining_hops;
    link_entry.received_on = &from;
    link_entry.taken_hops = packet.hops;
    link_entry.destination_hash = destination;
    // The timeout grows per remaining hop and counts at least one: with 0 remaining hops it allows
    // one hop's worth.
    link_entry.proof_timeout = timestamp + extra_link_proof_timeout(&from) +
                               LinkState::ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, remaining_hops);
    // Keyed by link id, so later link traffic addressed to that id finds its way in
    // forward_on_link_table.
    link_table_[to_hash16(LinkCrypto::link_id_from_lr_packet(packet))] = link_entry;
    link_request_handled = true;
  } else {
    // Keyed by the first 16 bytes of the packet hash, so a proof addressed to that truncated hash
    // can be sent back to `from`.
    reverse_table_[to_hash16(ByteView(packet.packet_hash).first(16))] =
        ReverseEntry{&from, &outbound_interface, now()};
  }
  transmit(outbound_interface, forwarded);
  // Using the path refreshes it; cull_tables expires paths by this timestamp.
  entry.timestamp = now();
}

// as RNS/Transport.py, Transport.inbound, link transport handling
void TransportCore::forward_on_link_table(const Packet& packet, Interface& from) {
  // These packets are carried by forward_in_transport or handled locally, not by the link table.
  if (packet.packet_type == Packet::ANNOUNCE || packet.packet_type == Packet::LINKREQUEST ||
      packet.context == Packet::LRPROOF) {
    return;
  }
  auto found = link_table_.find(to_hash16(packet.destination_hash));
  if (found == link_table_.end()) return;
  LinkTableEntry& entry = found->second;
  Interface* outbound_interface = link_table_next_interface(entry, from, packet.hops);
  if (outbound_interface == nullptr) return;
  // The hash is remembered here, since inbound skips it for destinations in the link table.
  remember_packet_hash(to_hash32(packet.packet_hash));
  transmit(*outbound_interface, with_hops(packet.raw, packet.hops));
  entry.timestamp = now();
}

// The other side of a carried link for a packet that came in on `from` after `hops` hops, or
// null when the hop count is not the one expected from that side.
Interface* TransportCore::link_table_next_interface(const LinkTableEntry& entry, const Interface& from,
                                                   std::uint8_t hops) const {
  // When both sides share one interface, either expected hop count is accepted and the packet goes
  // back out on it.
  if (entry.next_hop_interface == entry.received_on) {
    if (hops == entry.remaining_hops || hops == entry.taken_hops) return entry.next_hop_interface;
  } else if (&from == entry.next_hop_interface) {
    if (hops == entry.remaining_hops) return entry.received_on;
  } else if (&from == entry.received_on) {
    if (hops == entry.taken_hops) return entry.next_hop_interface;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Outbound

bool TransportCore::outbound(const Packet& packet, Interface* attached) {
  return outbound(packet.raw, to_hash32(packet.packet_hash), attached);
}

// as RNS/Transport.py, Transport.outbound
bool TransportCore::outbound(ByteView raw, const Hash32& packet_hash, Interface* attached) {
  stack_.loop.assert_core_thread();
  // Packets shorter than a minimal header are refused.
  if (stopped_ || raw.size() < Packet::HEADER_MINSIZE) return false;
  const std::uint8_t flags = raw[0];
  // Bit 0x40 marks the header with a transport id, which needs the longer header.
  const bool header_2 = (flags & 0x40) != 0;
  if (header_2 && raw.size() < Packet::HEADER_MAXSIZE) return false;
  const std::uint8_t packet_type = flags & 0x03;
  const std::uint8_t destination_type = (flags >> 2) & 0x03;
  // The destination follows the two bytes of flags and hops, and comes after the transport id in
  // the longer header.
  const Hash16 destination = to_hash16(raw.subspan(header_2 ? 2 + Packet::ADDRESS_LENGTH : 2, Packet::ADDRESS_LENGTH));
  // Only directed packets use the path table; announces, PLAIN and GROUP always broadcast.
  if (packet_type != Packet::ANNOUNCE && destination_type != DestinationType::PLAIN &&
      destination_type != DestinationType::GROUP) {
    if (auto path = path_table_.find(destination); path != path_table_.end()) {
      PathEntry& entry = path->second;
      Interface& interface = *entry.receiving_interface;
      // One hop counts as transport behind a shared instance, since the instance is then the next
      // hop.
      const bool behind_transport = entry.hops > 1 || (entry.hops == 1 && is_connected_to_shared_instance());
      if (behind_transport) {
        // Only a packet not yet in transport can be inserted into it.
        if (header_2) return false;
        // raw[1] is the hop byte, carried into the rebuilt header.
        transmit(interface, with_transport_id(raw, raw[1], entry.next_hop));
      } else {
        transmit(interface, raw);
      }
      // A known path ends the call with true, without trying the broadcast branch.
      entry.timestamp = now();
      return true;
    }
  }

  bool sent = false;
  bool hash_stored = false;
  // Interfaces never leave this list from inside a send, so iterating it directly is safe.
  for (auto& interface : interfaces_) {
    if (!interface->OUT) continue;
    if (attached != nullptr && interface.get() != attached) continue;
    if (packet_type == Packet::ANNOUNCE && attached == nullptr && !announce_allowed_on(*interface, destination)) {
      continue;
    }
    // The hash is stored once, on the first real send; if no interface sends, it is not stored and
    // false is returned.
    if (!hash_stored) {
      remember_packet_hash(packet_hash);
      hash_stored = true;
    }
    transmit(*interface, raw);
    sent = true;
  }
  return sent;
}

// as RNS/Transport.py, Transport.outbound: the interface-mode rules for broadcast announces
bool TransportCore::announce_allowed_on(const Interface& interface, const Hash16& destination) const {
  // Announces for destinations that are neither ours nor on a known path are never broadcast. For
  // local destinations the mode checks short-circuit before the null from_interface is read.
  const bool local_destination = destinations_.contains(destination);
  const Interface* from_interface = next_hop_interface(destination);
  if (!local_destination && from_interface == nullptr) return false;
  switch (interface.mode) {
    // Access point interfaces never broadcast announces. Roaming ones take only announces learned
    // on interfaces that are neither roaming nor boundary, and boundary ones only those not
    // learned on roaming interfaces.
    case Interface::MODE_ACCESS_POINT:
      return false;
    case Interface::MODE_ROAMING:
      return local_destination || (from_interface->mode != Interface::MODE_ROAMING &&
                                   from_interface->mode != Interface::MODE_BOUNDARY);
    case Interface::MODE_BOUNDARY:
      return local_destination || from_interface->mode != Interface::MODE_ROAMING;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Periodic work

void TransportCore::schedule_jobs() {
  // The timer re-arms after each run; cancellation by stop reaches the handler as an error, which
  // ends the chain.
  if (stopped_) return;
  job_timer_.expires_after(std::chrono::milliseconds(static_cast<int>(JOB_INTERVAL * 1000)));
  job_timer_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    jobs();
    schedule_jobs();
  });
}

void TransportCore::jobs() {
  const double current = now();
  // Each task runs only after its own interval. Since the tick is JOB_INTERVAL, the real spacing
  // rounds up to a whole number of ticks.
  if (current > announces_last_checked_ + ANNOUNCES_CHECK_INTERVAL) {
    process_announce_table();
    announces_last_checked_ = current;
  }
  if (current > tables_last_culled_ + TABLES_CULL_INTERVAL) {
    cull_tables();
    tables_last_culled_ = current;
  }
  if (current > cache_last_cleaned_ + CACHE_CLEAN_INTERVAL) {
    release_unused_announces();
    cache_last_cleaned_ = current;
  }
}

void TransportCore::cull_tables() {
  const double current = now();
  // Reverse entries live REVERSE_TIMEOUT from creation, whether used or not.
  std::erase_if(reverse_table_, [&](const auto& item) { return current > item.second.timestamp + REVERSE_TIMEOUT; });
  std::vector<Hash16> rediscover;
  std::erase_if(link_table_, [&](const auto& item) {
    const LinkTableEntry& entry = item.second;
    // Validated links expire LINK_TIMEOUT after last use. Unvalidated ones stay until their proof
    // timeout, then are removed.
    if (entry.validated) return current > entry.timestamp + LINK_TIMEOUT;
    if (current <= entry.proof_timeout) return false;
    // An unanswered link request hints that the path went stale; look for a new one.
    auto last = path_requests_.find(entry.destination_hash);
    // Throttled means a path request for the destination went out within PATH_REQUEST_MI.
    bool throttled = last != path_requests_.end() && current - last->second < PATH_REQUEST_MI;
    // A path is requested again if none exists, or, when not throttled, if the request came with 0
    // hops, that is, from a local program.
    if (!has_path(entry.destination_hash) || (!throttled && entry.taken_hops == 0)) {
      rediscover.push_back(entry.destination_hash);
    }
    return true;
  });
  // Path lifetime depends on the mode of the interface it was learned on.
  std::erase_if(path_table_, [&](const auto& item) {
    const PathEntry& entry = item.second;
    double lifetime = DESTINATION_TIMEOUT;
    if (entry.receiving_interface->mode == Interface::MODE_ACCESS_POINT) lifetime = AP_PATH_TIME;
    if (entry.receiving_interface->mode == Interface::MODE_ROAMING) lifetime = ROAMING_PATH_TIME;
    if (current <= entry.timestamp + lifetime) return false;
    log_lazy(LOG_PATHING, [&] { return "Path to " + prettyhexrep(item.first) + " timed out and was removed"; });
    return true;
  });
  cull_tunnels(current);
  std::erase_if(path_requests_, [&](const auto& item) { return current > item.second + PATH_REQUEST_GATE_TIMEOUT; });
  std::erase_if(discovery_path_requests_, [&](const auto& item) { return current > item.second.timeout; });
  // Path requests run after all culling. A node that is not in transport first drops its stale
  // path before asking anew.
  for (const auto& destination : rediscover) {
    if (!settings_.transport_enabled) expire_path(destination);
    request_path(destination);
  }
}

}  // namespace RNS::transport
