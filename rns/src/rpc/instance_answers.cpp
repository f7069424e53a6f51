/*
 * Answers the msgpack map calls that local programs send over a shared instance's control socket,
 * by reading and changing the stack's transport, its known destinations and an in-memory list of
 * blackholed identities. answer() checks the call for each key it knows in a fixed order and hands
 * it to answer_get, answer_drop, blackhole, unblackhole, destination_data or identity_data,
 * keeping whatever they return. A helper that returns nothing means the call asked for something
 * unknown. interface_stats() and path_table() build the larger replies: they convert transport
 * times to wall-clock seconds and fill untracked fields with 0, false or nil. Traffic rates come
 * from meter_, which sample_traffic() has to feed over time.
 */
#include "rpc/instance_answers.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/stack.h"
#include "core/wall_clock.h"
#include "rpc/shared_instance_client.h"
#include "interfaces/auto_interface.h"
#include "interfaces/ifac.h"
#include "interfaces/tcp_interface.h"
#include "rns/error.h"
#include "rns/identity.h"
#include "rns/log.h"
#include "transport/probe_responder.h"

namespace RNS::rpc {

namespace {

using core::wall_clock_now;
using Map = MsgpackValue::Map;
using Array = MsgpackValue::Array;

// Throws InvalidArgumentError when the key is absent. A present key of any type, nil included, is
// returned as it is.
const MsgpackValue& required(const MsgpackValue& call, const char* key) {
  const MsgpackValue* value = call.find(key);
  if (value == nullptr) throw InvalidArgumentError(std::string("the call carries no \"") + key + "\"");
  return *value;
}

// A hash argument the stack could know. Anything else (another type, another length) is looked
// up in vain, as a Python dict lookup with it would be.
std::optional<Hash16> hash_argument(const MsgpackValue& call, const char* key) {
  // A missing key throws, but a present key of the wrong type or length gives nullopt, and callers
  // answer as they would for an unknown hash.
  const MsgpackValue& value = required(call, key);
  if (value.type() != MsgpackValue::Type::Bin || value.as_bin().size() != 16) return std::nullopt;
  return to_hash16(value.as_bin());
}

bool is_str(const MsgpackValue& value, std::string_view text) {
  return value.type() == MsgpackValue::Type::Str && value.as_str() == text;
}

bool is_listener(const Interface& interface) {
  // A listener is either a local server or a TCP server interface, and only these report a client
  // count in interface_stats().
  return interface.role == Interface::Role::LOCAL_SERVER || dynamic_cast<const TcpServerInterface*>(&interface);
}

// The resident set size of this process, where /proc tells it.
MsgpackValue resident_set_size() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total_pages = 0;
  std::uint64_t resident_pages = 0;
  // The second field of statm counts resident pages, and multiplying it by the page size gives
  // bytes. When the file is absent or can't be parsed, rss is reported as nil.
  if (!(statm >> total_pages >> resident_pages)) return nullptr;
  return resident_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// started_at_ is the wall-clock time of construction, and transport_uptime is measured from it.
InstanceAnswers::InstanceAnswers(core::Stack& stack) : stack_(stack), started_at_(wall_clock_now()) {}

void InstanceAnswers::sample_traffic() { meter_.sample(stack_.transport->interfaces(), stack_.transport->now()); }

// as RNS/Reticulum.py, Reticulum.rpc_loop: every part of the call the reference looks at, in its
// order
std::vector<MsgpackValue> InstanceAnswers::answer(const MsgpackValue& call) {
  // The result is discarded. The call is made for the check as_map makes on the call's type before
  // any key is looked up.
  call.as_map();
  std::vector<MsgpackValue> answers;
  // Each key is tested on its own, so a map holding both "get" and "drop" receives two answers, in
  // this order.
  if (call.find("get") != nullptr) {
    if (auto got = answer_get(call)) answers.push_back(std::move(*got));
  }
  if (call.find("drop") != nullptr) {
    if (auto dropped = answer_drop(call)) answers.push_back(std::move(*dropped));
  }
  if (call.find("blackhole_identity") != nullptr) answers.push_back(blackhole(call));
  if (call.find("unblackhole_identity") != nullptr) answers.push_back(unblackhole(call));
  if (call.find("destination_data") != nullptr) {
    if (auto answered = destination_data(call)) answers.push_back(std::move(*answered));
  }
  if (call.find("identity_data") != nullptr) {
    if (auto answered = identity_data(call)) answers.push_back(std::move(*answered));
  }
  return answers;
}

std::optional<MsgpackValue> InstanceAnswers::answer_get(const MsgpackValue& call) const {
  const auto& transport = *stack_.transport;
  // Dereferenced without a null check, because answer() calls this only when "get" is present; the
  // same holds for the other handlers' own keys.
  const MsgpackValue& asked = *call.find("get");
  // A "get" that is not a string is treated as unknown and gets no answer.
  if (asked.type() != MsgpackValue::Type::Str) return std::nullopt;
  const std::string& path = asked.as_str();
  if (path == "path_table") {
    const MsgpackValue& max_hops = required(call, "max_hops");
    // max_hops must be present: nil means no limit, and any other value is read with as_int.
    return path_table(max_hops.is_nil() ? std::nullopt : std::optional<std::int64_t>(max_hops.as_int()));
  }
  if (path == "interface_stats") return interface_stats();
  // The answer depends only on whether the stack has a node.
  if (path == INSTANCE_HOLDER) return MsgpackValue(stack_.node ? HELD_BY_NODE : HELD_BY_PROGRAM);
  if (path == "rate_table") return rate_table();
  if (path == "next_hop_if_name") {
    auto hash = hash_argument(call, "destination_hash");
    const Interface* interface = hash ? transport.next_hop_interface(*hash) : nullptr;
    // With no known next hop the answer is the string "None", not nil.
    return interface != nullptr ? MsgpackValue(interface->to_string()) : MsgpackValue("None");
  }
  if (path == "next_hop") {
    auto hash = hash_argument(call, "destination_hash");
    auto hop = hash ? transport.next_hop(*hash) : std::nullopt;
    return hop ? MsgpackValue(to_bytes(*hop)) : MsgpackValue(nullptr);
  }
  if (path == "first_hop_timeout") {
    auto hash = hash_argument(call, "destination_hash");
    // Without a next hop the reference answers its integer default.
    if (!hash || transport.next_hop_interface(*hash) == nullptr) {
      // Example: a destination with no next-hop interface gets DEFAULT_PER_HOP_TIMEOUT as an
      // integer, while a known one gets whatever first_hop_timeout returns.
      return MsgpackValue(static_cast<std::int64_t>(transport::TransportCore::DEFAULT_PER_HOP_TIMEOUT));
    }
    return MsgpackValue(transport.first_hop_timeout(*hash));
  }
  if (path == "link_count") return MsgpackValue(transport.link_table_size());
  if (path == "packet_rssi" || path == "packet_snr" || path == "packet_q") {
    // Only radio interfaces measure these, and this stack has none.
    required(call, "packet_hash");
    return MsgpackValue(nullptr);
  }
  if (path == "blackholed_identities") return MsgpackValue(blackholed_);
  if (path == "is_blackholed") {
    const MsgpackValue& identity_hash = required(call, "identity_hash");
    // Unlike hash_argument, a hash of the wrong length here throws instead of answering.
    if (identity_hash.as_bin().size() != 16) throw InvalidArgumentError("an identity hash is 16 bytes");
    return MsgpackValue(is_blackholed(identity_hash));
  }
  return std::nullopt;
}

bool InstanceAnswers::is_blackholed(const MsgpackValue& identity_hash) const {
  // A linear search over blackholed_, comparing each stored key with the given value.
  return std::any_of(blackholed_.begin(), blackholed_.end(),
                     [&](const auto& entry) { return entry.first == identity_hash; });
}

std::optional<MsgpackValue> InstanceAnswers::answer_drop(const MsgpackValue& call) {
  auto& transport = *stack_.transport;
  const MsgpackValue& what = *call.find("drop");
  if (is_str(what, "path")) {
    auto hash = hash_argument(call, "destination_hash");
    // True only when a well-formed hash was given and expire_path returns true for it.
    return hash && transport.expire_path(*hash);
  }
  if (is_str(what, "all_via")) {
    auto via = hash_argument(call, "destination_hash");
    // Matching destinations are gathered first and expired only after the walk over path_table()
    // ends, so no path is expired while the table is being iterated.
    std::vector<Hash16> dropped;
    if (via) {
      for (const auto& [destination, entry] : transport.path_table()) {
        if (entry.next_hop == *via) dropped.push_back(destination);
      }
    }
    for (const auto& destination : dropped) transport.expire_path(destination);
    // The answer counts the matches found. Example: three paths through the same next hop answer
    // 3.
    return dropped.size();
  }
  // This stack keeps no per-interface announce queues; the reference answers None.
  if (is_str(what, "announce_queues")) return MsgpackValue(nullptr);
  return std::nullopt;
}

// as RNS/Transport.py, Transport.blackhole_identity: True when added, None when already there
MsgpackValue InstanceAnswers::blackhole(const MsgpackValue& call) {
  const MsgpackValue& identity_hash = *call.find("blackhole_identity");
  // until and reason are required and copied before the hash is checked, so a call missing either
  // throws even when the hash is malformed.
  MsgpackValue until = required(call, "until");
  MsgpackValue reason = required(call, "reason");
  // A value that is not 16 bytes of binary answers False without throwing.
  if (identity_hash.type() != MsgpackValue::Type::Bin || identity_hash.as_bin().size() != 16) return false;
  if (is_blackholed(identity_hash)) return nullptr;
  // The call's own msgpack value becomes the key, and this transport's identity hash is recorded
  // as the source.
  blackholed_.emplace_back(identity_hash, Map{{"source", stack_.transport->identity().hash()},
                                              {"until", std::move(until)},
                                              {"reason", std::move(reason)}});
  log("Blackholed identity " + prettyhexrep(identity_hash.as_bin()), LOG_INFO);
  return true;
}

MsgpackValue InstanceAnswers::unblackhole(const MsgpackValue& call) {
  const MsgpackValue& identity_hash = *call.find("unblackhole_identity");
  if (identity_hash.type() != MsgpackValue::Type::Bin || identity_hash.as_bin().size() != 16) return false;
  // erase_if returns the number of entries removed. Zero means the identity was not listed, and
  // the answer is nil.
  auto erased = std::erase_if(blackholed_, [&](const auto& entry) { return entry.first == identity_hash; });
  if (erased == 0) return nullptr;
  log("Lifted blackhole for identity " + prettyhexrep(identity_hash.as_bin()), LOG_INFO);
  return true;
}

// as RNS/Identity.py, Identity._used_destination_data and its neighbours
std::optional<MsgpackValue> InstanceAnswers::destination_data(const MsgpackValue& call) {
  const MsgpackValue& operation = *call.find("destination_data");
  // destination_hash is required whatever the operation is, so even an unknown operation throws
  // when it is missing.
  auto hash = hash_argument(call, "destination_hash");
  auto& known = stack_.known_destinations;
  // Of the three operations, only used and unretain receive the wall-clock time.
  const double now = wall_clock_now();
  // A malformed hash answers False; otherwise the answer is whatever known_destinations returns.
  if (is_str(operation, "used")) return hash && known.used(*hash, now);
  if (is_str(operation, "retain")) return hash && known.retain(*hash);
  if (is_str(operation, "unretain")) return hash && known.unretain(*hash, now);
  return std::nullopt;
}

std::optional<MsgpackValue> InstanceAnswers::identity_data(const MsgpackValue& call) {
  const MsgpackValue& operation = *call.find("identity_data");
  // identity_hash is required before the operation is checked. Only "retain" is answered, and for
  // it a malformed hash throws instead of answering False.
  const MsgpackValue& identity_hash = required(call, "identity_hash");
  if (!is_str(operation, "retain")) return std::nullopt;
  if (identity_hash.type() != MsgpackValue::Type::Bin || identity_hash.as_bin().size() != 16) {
    throw InvalidArgumentError("Cannot retain identity, not a valid identity hash");
  }
  return stack_.known_destinations.retain_identity(to_hash16(identity_hash.as_bin()));
}

// as RNS/Reticulum.py, Reticulum.get_interface_stats, for the kinds of interface this stack has
MsgpackValue InstanceAnswers::interface_stats() const {
  const auto& transport = *stack_.transport;
  // The interface list is held locally once, so the client counts and the entries below are built
  // from the same set.
  const auto interfaces = transport.interfaces();
  Array listed;
  for (const auto& interface : interfaces) {
    Map stats;
    const auto parent = interface->parent_interface.lock();
    if (is_listener(*interface)) {
      std::uint64_t clients = 0;
      // Counts the interfaces whose parent is this one, which makes the loop quadratic in the
      // number of interfaces. Example: a TCP server with two spawned connections reports 2.
      for (const auto& other : interfaces) {
        if (other->parent_interface.lock() == interface) ++clients;
      }
      stats.emplace_back("clients", clients);
    } else {
      stats.emplace_back("clients", nullptr);
    }
    if (parent) {
      stats.emplace_back("parent_interface_name", parent->to_string());
      // Hashes are the full hash of the to_string() text, so a hash changes whenever that text
      // changes.
      stats.emplace_back("parent_interface_hash", Identity::full_hash(as_bytes(parent->to_string())));
    }
    stats.emplace_back("bitrate", interface->bitrate);
    if (parent) {
      // Spawned connections are not sampled; the reference reports a plain 0 for them.
      stats.emplace_back("rxs", 0);
      stats.emplace_back("txs", 0);
    } else {
      // Only interfaces without a parent have rates, and these come from meter_'s samples.
      const auto speeds = meter_.speeds(*interface);
      stats.emplace_back("rxs", speeds.rx);
      stats.emplace_back("txs", speeds.tx);
    }
    if (const auto* automatic = dynamic_cast<const AutoInterface*>(interface.get())) {
      stats.emplace_back("peers", automatic->peer_count());
    }
    if (interface->ifac) {
      stats.emplace_back("ifac_signature", interface->ifac->signature());
      stats.emplace_back("ifac_size", interface->ifac->size());
      const auto& network_name = interface->ifac->network_name();
      stats.emplace_back("ifac_netname", network_name ? MsgpackValue(*network_name) : MsgpackValue(nullptr));
    } else {
      stats.emplace_back("ifac_signature", nullptr);
      stats.emplace_back("ifac_size", nullptr);
      stats.emplace_back("ifac_netname", nullptr);
    }
    // Fields go out in one fixed order, with nil, 0 or false where the stack tracks nothing, so
    // every entry carries the same keys.
    stats.emplace_back("autoconnect_source", nullptr);
    const std::string name = interface->to_string();
    stats.emplace_back("name", name);
    stats.emplace_back("short_name", interface->name);
    stats.emplace_back("hash", Identity::full_hash(as_bytes(name)));
    stats.emplace_back("type", interface->type_name());
    stats.emplace_back("rxb", interface->rxb());
    stats.emplace_back("txb", interface->txb());
    // This stack keeps no announce or path request frequencies, rate targets or ingress bursts.
    for (const char* zero : {"incoming_announce_frequency", "outgoing_announce_frequency", "incoming_pr_frequency",
                             "outgoing_pr_frequency"}) {
      stats.emplace_back(zero, 0);
    }
    for (const char* absent : {"announce_rate_target", "announce_rate_penalty", "announce_rate_grace"}) {
      stats.emplace_back(absent, nullptr);
    }
    stats.emplace_back("held_announces", 0);
    stats.emplace_back("burst_active", false);
    stats.emplace_back("burst_activated", 0);
    stats.emplace_back("pr_burst_active", false);
    stats.emplace_back("pr_burst_activated", 0);
    stats.emplace_back("status", interface->online);
    // mode is sent as the integer value of its enumerator.
    stats.emplace_back("mode", static_cast<std::uint64_t>(interface->mode));
    stats.emplace_back("gravity", 0);
    stats.emplace_back("announces_to_internal", nullptr);
    listed.emplace_back(std::move(stats));
  }

  // The totals are read from meter_ rather than summed from the entries above.
  Map stats;
  stats.emplace_back("interfaces", std::move(listed));
  stats.emplace_back("rxb", meter_.rxb());
  stats.emplace_back("txb", meter_.txb());
  stats.emplace_back("rxs", meter_.total_speeds().rx);
  stats.emplace_back("txs", meter_.total_speeds().tx);
  // When transport is disabled these fields are left out entirely, not set to nil.
  if (transport.transport_enabled()) {
    stats.emplace_back("transport_id", transport.identity().hash());
    stats.emplace_back("network_id", nullptr);
    stats.emplace_back("transport_uptime", wall_clock_now() - started_at_);
    stats.emplace_back("probe_responder",
                       stack_.probe_responder ? MsgpackValue(stack_.probe_responder->hash()) : MsgpackValue(nullptr));
  }
  stats.emplace_back("rss", resident_set_size());
  return stats;
}

// as RNS/Reticulum.py, Reticulum.get_path_table; times are wall-clock seconds, as the reference
// keeps them
MsgpackValue InstanceAnswers::path_table(std::optional<std::int64_t> max_hops) const {
  const auto& transport = *stack_.transport;
  // Transport times run on the transport's own clock, and adding this offset turns them into
  // wall-clock seconds. Example: wall clock 1000.0 and transport clock 50.0 give an offset of
  // 950.0, so a path stamped 40.0 reports 990.0.
  const double clock_offset = wall_clock_now() - transport.now();
  Array table;
  for (const auto& [destination, entry] : transport.path_table()) {
    // max_hops is inclusive: with 2, a 2-hop path is listed and a 3-hop path is not.
    if (max_hops && entry.hops > *max_hops) continue;
    // A timestamp of 0 stays 0 instead of being shifted by the offset.
    table.emplace_back(Map{{"hash", to_bytes(destination)},
                           {"timestamp", entry.timestamp == 0 ? 0.0 : entry.timestamp + clock_offset},
                           {"via", to_bytes(entry.next_hop)},
                           {"hops", entry.hops},
                           {"expires", entry.expires + clock_offset},
                           {"interface", entry.receiving_interface->to_string()}});
  }
  return table;
}

// This stack does not track announce rates, so it has no entries to report.
MsgpackValue InstanceAnswers::rate_table() const { return Array{}; }

}  // namespace RNS::rpc
