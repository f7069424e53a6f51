#pragma once

// What meshlark-status prints: a shared instance's status, as the reference's rnstatus and
// rnpath lay it out, so both tools show the same figures in the same places. Text only, no I/O.
#include <cstdint>
#include <optional>
#include <string>

#include "rns/msgpack.h"

namespace meshlark::status {

// The reference's number formats (RNS/__init__.py and RNS/Utilities/rnstatus.py).
std::string pretty_size(double bytes);          // "1.23 KB"
std::string pretty_speed(double bits_per_second);  // "1.23 Kbps", for traffic
std::string rate_text(double bits_per_second);  // "1.23 kbps", for an interface's bitrate
std::string pretty_time(double seconds);        // "1h, 1m and 1.5s"
std::string timestamp_text(double unix_time);   // local time, "2024-01-31 12:00:00"

struct InterfaceView {
  bool all = false;  // also the connections listeners spawned and local programs' sockets
  // The instance's link table size, shown after the uptime when given.
  std::optional<std::uint64_t> link_count;
};

// The interfaces of a get_interface_stats() answer, as `rnstatus` prints them. Throws
// RNS::MsgpackError when the answer lacks what every instance sends.
std::string render_interfaces(const RNS::MsgpackValue& stats, const InterfaceView& view);

// A get_path_table() answer, as `rnpath -t` prints it (sorted by interface, then hops).
std::string render_paths(const RNS::MsgpackValue& table);

// JSON as the reference's tools print it (json.dumps): byte strings as hex text.
std::string to_json(const RNS::MsgpackValue& value);

}  // namespace meshlark::status
