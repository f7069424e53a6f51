#include "status_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace meshlark::status {

namespace {

using RNS::MsgpackValue;

// The 64-byte buffer holds any figure these callers produce, and snprintf would cut a longer one
// short. For example, "%.2f " with 1.5, "K" and "B" gives "1.50 KB".
std::string printf_text(const char* format, double value, std::string_view unit, std::string_view suffix) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, value);
  return std::string(buffer.data()) + std::string(unit) + std::string(suffix);
}

// as RNS.prettysize: thousands, no decimals below the first unit
std::string size_text(double number, std::string_view suffix) {
  // Divides by 1000 until the magnitude drops below 1000. For example, 1234 becomes 1.234 and
  // prints as "1.23 KB", while 999 prints as "999 B". After eight divisions the value is shown in
  // Y.
  static constexpr std::array<std::string_view, 8> kUnits{"", "K", "M", "G", "T", "P", "E", "Z"};
  for (std::string_view unit : kUnits) {
    if (std::abs(number) < 1000.0) return printf_text(unit.empty() ? "%.0f " : "%.2f ", number, unit, suffix);
    number /= 1000.0;
  }
  return printf_text("%.2f", number, "Y", suffix);
}

// Python's str() of a float that is neither huge nor tiny: the shortest digits that read back
// the same, and ".0" when they have no fraction.
std::string python_float_text(double value) {
  std::array<char, 64> buffer{};
  // Fixed notation with no precision gives the shortest digits that round-trip. If the buffer is
  // too small, text is empty. For example, 1.5 gives "1.5", and 2.0 gives "2", which then gains
  // ".0".
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Returns null when the key is absent, which the accessors below test for.
const MsgpackValue* field(const MsgpackValue& map, std::string_view key) { return map.find(std::string(key)); }

// A field every instance sends; throws RNS::MsgpackError naming it when it is missing.
const MsgpackValue& at(const MsgpackValue& map, std::string_view key) {
  const MsgpackValue* value = field(map, key);
  if (value == nullptr) throw RNS::MsgpackError("the instance's answer has no \"" + std::string(key) + "\"");
  return *value;
}

// An absent key and a nil value count alike as not present.
bool present(const MsgpackValue& map, std::string_view key) {
  const MsgpackValue* value = field(map, key);
  return value != nullptr && !value->is_nil();
}

// Follows Python truthiness for scalars: zero numbers and empty strings are false. Any other type,
// such as bin, array or map, counts as true.
bool truthy(const MsgpackValue& map, std::string_view key) {
  const MsgpackValue* value = field(map, key);
  if (value == nullptr) return false;
  switch (value->type()) {
    case MsgpackValue::Type::Nil: return false;
    case MsgpackValue::Type::Bool: return value->as_bool();
    case MsgpackValue::Type::Int:
    case MsgpackValue::Type::Float: return value->as_float() != 0;
    case MsgpackValue::Type::Str: return !value->as_str().empty();
    default: return true;
  }
}

// Python's str() of a number as it came: integers as integers, floats as floats.
std::string number_text(const MsgpackValue& value) {
  // Bools print as Python's True and False. Integers print from whichever signed or unsigned
  // 64-bit form is held. Any other held type yields an empty string.
  if (value.type() == MsgpackValue::Type::Float) return python_float_text(value.as_float());
  if (value.type() == MsgpackValue::Type::Bool) return value.as_bool() ? "True" : "False";
  return value.visit([](const auto& held) -> std::string {
    using Held = std::decay_t<decltype(held)>;
    if constexpr (std::is_same_v<Held, std::int64_t> || std::is_same_v<Held, std::uint64_t>) {
      return std::to_string(held);
    } else {
      return "";
    }
  });
}

// Characters, not bytes: the arrows in the traffic lines take three bytes each.
std::size_t display_length(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "↓1.00 KB" is
  // 10 bytes but 8 characters.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void pad_to(std::string& text, std::size_t length) {
  const std::size_t current = display_length(text);
  // Only grows the text; text already at or past the length stays unchanged.
  if (current < length) text.append(length - current, ' ');
}

// With position 0, rfind can only match at the start.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// rnstatus never shows an I2P interface that cannot take connections.
bool unconnectable_i2p(const std::string& name, const MsgpackValue& stats) {
  // Only an explicit boolean false hides the interface; a missing or non-bool field keeps it.
  const MsgpackValue* connectable = field(stats, "i2p_connectable");
  return starts_with(name, "I2PInterface[") && connectable != nullptr &&
         connectable->type() == MsgpackValue::Type::Bool && !connectable->as_bool();
}

// as rnstatus: connections spawned by listeners and local programs' sockets show only with -a
bool shown_by_default(const std::string& name, const MsgpackValue& stats) {
  // Matching is by prefix on the interface name.
  static constexpr std::array<std::string_view, 6> kHidden{"LocalInterface[",     "TCPInterface[Client",
                                                           "BackboneInterface[Client on", "AutoInterfacePeer[",
                                                           "WeaveInterfacePeer[", "I2PInterfacePeer[Connected peer"};
  for (std::string_view prefix : kHidden) {
    if (starts_with(name, prefix)) return false;
  }
  return !unconnectable_i2p(name, stats);
}

// Any value not listed, including 0x01, falls back to "Full".
std::string mode_text(std::uint64_t mode) {
  switch (mode) {
    case 0x02: return "Point-to-Point";
    case 0x03: return "Access Point";
    case 0x04: return "Roaming";
    case 0x05: return "Boundary";
    case 0x06: return "Gateway";
    case 0x07: return "Internal";
    default: return "Full";
  }
}

// An empty result means no line is printed; the caller checks for this. For example, 1 client of a
// shared instance gives "Serving   : 1 program".
std::string clients_text(const std::string& name, const MsgpackValue& stats, std::uint64_t clients) {
  if (starts_with(name, "Shared Instance[")) {
    // rnstatus subtracts its own connection here; this tool does not attach, so nothing to take.
    return "Serving   : " + std::to_string(clients) + (clients == 1 ? " program" : " programs");
  }
  if (starts_with(name, "I2PInterface[")) {
    if (!truthy(stats, "i2p_connectable")) return "";
    return "Peers     : " + std::to_string(clients) +
           (clients == 1 ? " connected I2P endpoint" : " connected I2P endpoints");
  }
  std::string text = "Clients   : " + std::to_string(clients);
  // The blocked count carries its own newline and indent, so it appears as a second line under
  // Clients.
  if (present(stats, "blocked_ips") && at(stats, "blocked_ips").as_uint() > 0) {
    text += "\n    Blocked   : " + std::to_string(at(stats, "blocked_ips").as_uint()) + " IPs";
  }
  return text;
}

// Throws through at when name, rxb or txb is missing, and also when mode is missing for an
// interface that shows a mode. Optional lines always appear in this fixed order.
void render_interface(std::string& out, const MsgpackValue& stats) {
  const std::string& name = at(stats, "name").as_str();
  out += "\n " + name + "\n";
  if (present(stats, "autoconnect_source")) {
    out += "    Source    : Auto-connect via <" + at(stats, "autoconnect_source").as_str() + ">\n";
  }
  if (present(stats, "ifac_netname")) out += "    Network   : " + at(stats, "ifac_netname").as_str() + "\n";
  std::string status = truthy(stats, "status") ? "Up" : "Down";
  if (truthy(stats, "gravity")) status += ", gravity " + number_text(at(stats, "gravity"));
  out += "    Status    : " + status + "\n";
  if (present(stats, "clients")) {
    const std::string clients = clients_text(name, stats, at(stats, "clients").as_uint());
    if (!clients.empty()) out += "    " + clients + "\n";
  }
  // These three kinds print no mode; every other interface must carry "mode".
  if (!starts_with(name, "Shared Instance[") && !starts_with(name, "TCPInterface[Client") &&
      !starts_with(name, "LocalInterface[")) {
    std::string mode = mode_text(at(stats, "mode").as_uint());
    if (truthy(stats, "announces_to_internal")) mode += " (a>i)";
    out += "    Mode      : " + mode + "\n";
  }
  if (present(stats, "bitrate")) out += "    Rate      : " + rate_text(at(stats, "bitrate").as_float()) + "\n";
  if (present(stats, "peers")) out += "    Peers     : " + number_text(at(stats, "peers")) + " reachable\n";
  if (present(stats, "tunnelstate")) out += "    I2P       : " + at(stats, "tunnelstate").as_str() + "\n";
  if (present(stats, "ifac_signature")) {
    const RNS::Bytes& signature = at(stats, "ifac_signature").as_bin();
    // Shows the signature's last five bytes in hex, or the whole signature when it is shorter.
    // ifac_size counts bytes, so 16 prints as "128-bit".
    const auto tail = RNS::ByteView(signature).last(std::min<std::size_t>(5, signature.size()));
    out += "    Access    : " + std::to_string(at(stats, "ifac_size").as_uint() * 8) + "-bit IFAC by <…" +
           RNS::hexrep(tail) + ">\n";
  }
  if (present(stats, "i2p_b32")) out += "    I2P B32   : " + at(stats, "i2p_b32").as_str() + "\n";

  std::string received = "↓" + pretty_size(at(stats, "rxb").as_float());
  std::string sent = "↑" + pretty_size(at(stats, "txb").as_float());
  // Both columns get the same width, at least 10 characters, so the speeds line up. For example,
  // "↑1.23 KB" (8 characters) is padded to 10.
  const std::size_t width = std::max<std::size_t>({display_length(received), display_length(sent), 10});
  pad_to(received, width);
  pad_to(sent, width);
  // Speeds are added only when both keys exist.
  if (field(stats, "rxs") != nullptr && field(stats, "txs") != nullptr) {
    received += "  " + pretty_speed(at(stats, "rxs").as_float());
    sent += "  " + pretty_speed(at(stats, "txs").as_float());
  }
  // Sent comes first. Received goes on the next line, indented 16 spaces to sit under the value
  // column of "    Traffic   : ".
  out += "    Traffic   : " + sent + "\n                " + received + "\n";
}

// Decodes each UTF-8 sequence to a code point, then writes it as json.dumps does with ASCII-only
// output.
void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t code = c;
    if (c >= 0x80) {
      // Python's json escapes everything beyond ASCII; the stack only hands out valid UTF-8.
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      code = c & (0x3F >> extra);
      // Stops at the end of the text if a sequence is cut short.
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) code = (code << 6) | (text[++i] & 0x3F);
    }
    auto escape = [&out](std::uint32_t unit) {
      std::array<char, 16> buffer{};
      std::snprintf(buffer.data(), buffer.size(), "\\u%04x", unit);
      out += buffer.data();
    };
    if (code == '"') {
      out += "\\\"";
    } else if (code == '\\') {
      out += "\\\\";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || (code >= 0x7F && code < 0x10000)) {
      escape(code);
    } else if (code >= 0x10000) {
      code -= 0x10000;
      escape(0xD800 + (code >> 10));
      escape(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
}

// Uses json.dumps' default ", " and ": " separators. Non-finite floats are written as null.
void json_value(std::string& out, const MsgpackValue& value) {
  switch (value.type()) {
    case MsgpackValue::Type::Nil: out += "null"; return;
    case MsgpackValue::Type::Bool: out += value.as_bool() ? "true" : "false"; return;
    case MsgpackValue::Type::Int: out += number_text(value); return;
    case MsgpackValue::Type::Float:
      out += std::isfinite(value.as_float()) ? python_float_text(value.as_float()) : "null";
      return;
    // Byte strings become quoted hex text.
    case MsgpackValue::Type::Bin: json_string(out, RNS::hexrep(value.as_bin())); return;
    case MsgpackValue::Type::Str: json_string(out, value.as_str()); return;
    case MsgpackValue::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        json_value(out, item);
      }
      out += ']';
      return;
    }
    case MsgpackValue::Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        // A non-string key is serialised and then quoted unless it already is. For example,
        // integer key 5 becomes "5", while a bin key's hex is already quoted.
        if (key.type() == MsgpackValue::Type::Str) {
          json_string(out, key.as_str());
        } else {
          std::string text;
          json_value(text, key);
          if (text.front() != '"') text = '"' + text + '"';
          out += text;
        }
        out += ": ";
        json_value(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string pretty_size(double bytes) { return size_text(bytes, "B"); }

// The unit letter is "b" with "ps" appended, so 1500 gives "1.50 Kbps".
std::string pretty_speed(double bits_per_second) { return size_text(bits_per_second, "b") + "ps"; }

// as rnstatus.speed_str
std::string rate_text(double bits_per_second) {
  // Two decimals even below 1000: 300 gives "300.00 bps", and 9600 gives "9.60 kbps".
  static constexpr std::array<std::string_view, 8> kUnits{"", "k", "M", "G", "T", "P", "E", "Z"};
  for (std::string_view unit : kUnits) {
    if (std::abs(bits_per_second) < 1000.0) return printf_text("%3.2f ", bits_per_second, unit, "bps");
    bits_per_second /= 1000.0;
  }
  return printf_text("%.2f ", bits_per_second, "Y", "bps");
}

// as RNS.prettytime, not verbose, not compact
std::string pretty_time(double seconds) {
  // Splits the magnitude by floor and fmod, then puts the sign back at the end. For example,
  // 3661.5 gives 1 hour, 1 minute and 1.5 seconds, printed as "1h, 1m and 1.5s".
  const bool negative = seconds < 0;
  double left = std::abs(seconds);
  const auto days = static_cast<std::int64_t>(std::floor(left / 86400));
  left = std::fmod(left, 86400);
  const auto hours = static_cast<std::int64_t>(std::floor(left / 3600));
  left = std::fmod(left, 3600);
  const auto minutes = static_cast<std::int64_t>(std::floor(left / 60));
  left = std::fmod(left, 60);
  // round(left, 2) as Python rounds: the exact binary value to the nearest hundredth.
  std::array<char, 64> rounded{};
  // Rounding goes through text and back. For example, 59.996 becomes "60.00" and prints as
  // "60.0s", without carrying into the minutes.
  std::snprintf(rounded.data(), rounded.size(), "%.2f", left);
  const double whole_seconds = std::strtod(rounded.data(), nullptr);

  std::vector<std::string> parts;
  if (days > 0) parts.push_back(std::to_string(days) + "d");
  if (hours > 0) parts.push_back(std::to_string(hours) + "h");
  if (minutes > 0) parts.push_back(std::to_string(minutes) + "m");
  if (whole_seconds > 0) parts.push_back(python_float_text(whole_seconds) + "s");
  // Reached when every part is zero, including durations under 0.005 s.
  if (parts.empty()) return "0s";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Parts are joined with ", ", except the last, which is joined with " and ".
    if (i > 0) text += i + 1 < parts.size() ? ", " : " and ";
    text += parts[i];
  }
  return negative ? "-" + text : text;
}

std::string timestamp_text(double unix_time) {
  // Drops the fraction, then formats in the local time zone using POSIX localtime_r. The
  // 19-character result fits the buffer.
  const auto seconds = static_cast<std::time_t>(std::floor(unix_time));
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return buffer.data();
}

// as RNS/Utilities/rnstatus.py, program_setup, without the announce and path request figures
std::string render_interfaces(const MsgpackValue& stats, const InterfaceView& view) {
  std::string out;
  for (const auto& interface : at(stats, "interfaces").as_array()) {
    const std::string& name = at(interface, "name").as_str();
    // With view.all, every interface except an unconnectable I2P one is shown; otherwise the
    // default prefix filter decides.
    if (view.all ? !unconnectable_i2p(name, interface) : shown_by_default(name, interface)) {
      render_interface(out, interface);
    }
  }
  std::string links;
  const bool transport = present(stats, "transport_id");
  if (view.link_count) {
    // The text opens with ", " when it will follow the uptime, and with " " when it stands on its
    // own line. For example, a count of 1 gives " 1 entry in link table".
    const std::string entries = *view.link_count == 1 ? "entry" : "entries";
    links = std::string(transport ? ", " : " ") + std::to_string(*view.link_count) + " " + entries + " in link table";
  }
  if (transport) {
    out += "\n Transport Instance <" + RNS::hexrep(at(stats, "transport_id").as_bin()) + "> running\n";
    if (present(stats, "network_id")) {
      out += " Network Identity   <" + RNS::hexrep(at(stats, "network_id").as_bin()) + ">\n";
    }
    if (present(stats, "probe_responder")) {
      out += " Probe responder at <" + RNS::hexrep(at(stats, "probe_responder").as_bin()) + "> active\n";
    }
    // With a transport but no transport_uptime, the link count is never printed.
    if (present(stats, "transport_uptime")) {
      out += " Uptime is " + pretty_time(at(stats, "transport_uptime").as_float()) + links + "\n";
    }
  } else if (!links.empty()) {
    out += "\n" + links + "\n";
  }
  // The report always ends with a blank line.
  out += "\n";
  return out;
}

// as RNS/Utilities/rnpath.py, the table view
std::string render_paths(const MsgpackValue& table) {
  // Sorting pointers leaves the table untouched. stable_sort keeps the table's order among entries
  // with equal interface and hops. The comparator throws if an entry lacks either field.
  std::vector<const MsgpackValue*> entries;
  for (const auto& entry : table.as_array()) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const MsgpackValue* a, const MsgpackValue* b) {
    const auto& a_interface = at(*a, "interface").as_str();
    const auto& b_interface = at(*b, "interface").as_str();
    if (a_interface != b_interface) return a_interface < b_interface;
    return at(*a, "hops").as_uint() < at(*b, "hops").as_uint();
  });
  std::string out;
  for (const MsgpackValue* entry : entries) {
    const std::uint64_t hops = at(*entry, "hops").as_uint();
    // The singular gets a trailing space, so "hop " is as wide as "hops" and the columns stay
    // aligned; 1 hop prints as "1 hop  away".
    out += "<" + RNS::hexrep(at(*entry, "hash").as_bin()) + "> is " + std::to_string(hops) + " hop" +
           (hops == 1 ? " " : "s") + " away via <" + RNS::hexrep(at(*entry, "via").as_bin()) + "> on " +
           at(*entry, "interface").as_str() + " expires " + timestamp_text(at(*entry, "expires").as_float()) +
           "\n";
  }
  return out;
}

std::string to_json(const MsgpackValue& value) {
  std::string out;
  // The whole value is written by one recursive json_value call into a fresh string.
  json_value(out, value);
  return out;
}

}  // namespace meshlark::status
