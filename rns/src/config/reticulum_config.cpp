/*
 * Turns a parsed Config into ReticulumConfig settings and interface descriptions. The constructor
 * reads [logging] and then [reticulum]. In each it first resolves every value and type-checks a
 * fixed table of keys, so a malformed value is reported even for a key that is never stored.
 * interfaces() builds an InterfaceConfig for each subsection of [interfaces] on every call, and
 * each result shares ownership of the parsed Config. Errors are reported through
 * ConfigSection::fail, naming the key.
 */
#include "rns/reticulum_config.h"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <stdexcept>
#include <string_view>

#include "rns/log.h"

namespace RNS {

namespace {

// Selects which ConfigSection accessor check_types calls to validate a key.
enum class Kind { Bool, Int, Float, IdentityHashList };

// Pairs a key with the kind its value must convert to; only check_types reads these tables.
struct TypedKey {
  std::string_view key;
  Kind kind;
};

// Keys of [reticulum] the reference converts whenever they are present, so a malformed value is
// fatal there even where this stack does not use the key.
constexpr std::array kReticulumKeys = std::to_array<TypedKey>({
    {"share_instance", Kind::Bool}, {"enable_transport", Kind::Bool},
    {"static_transport_identity", Kind::Bool}, {"local_hops_delta", Kind::Bool},
    {"link_mtu_discovery", Kind::Bool}, {"enable_remote_management", Kind::Bool},
    {"respond_to_probes", Kind::Bool}, {"panic_on_interface_error", Kind::Bool},
    {"use_implicit_proof", Kind::Bool}, {"discover_interfaces", Kind::Bool},
    {"publish_blackhole", Kind::Bool}, {"autoconnect_announces_to_internal", Kind::Bool},
    {"egress_control", Kind::Bool},
    {"shared_instance_port", Kind::Int}, {"instance_control_port", Kind::Int},
    {"force_shared_instance_bitrate", Kind::Int}, {"default_gravity", Kind::Int},
    {"required_discovery_value", Kind::Int}, {"autoconnect_discovered_interfaces", Kind::Int},
    {"autoconnect_interface_gravity", Kind::Int}, {"default_ar_target", Kind::Int},
    {"default_ar_penalty", Kind::Int}, {"default_ar_grace", Kind::Int},
    {"ic_max_held_announces", Kind::Int},
    {"blackhole_update_interval", Kind::Float}, {"ic_burst_hold", Kind::Float},
    {"ic_burst_freq_new", Kind::Float}, {"ic_burst_freq", Kind::Float},
    {"ic_pr_burst_freq_new", Kind::Float}, {"ic_pr_burst_freq", Kind::Float},
    {"ec_pr_freq", Kind::Float}, {"ic_new_time", Kind::Float}, {"ic_burst_penalty", Kind::Float},
    {"ic_held_release_interval", Kind::Float},
    {"remote_management_allowed", Kind::IdentityHashList}, {"blackhole_sources", Kind::IdentityHashList},
    {"interface_discovery_sources", Kind::IdentityHashList},
});

// Keys every interface section has converted, enabled or not (Reticulum._synthesize_interface).
constexpr std::array kInterfaceKeys = std::to_array<TypedKey>({
    {"gravity", Kind::Int}, {"ifac_size", Kind::Int}, {"ic_max_held_announces", Kind::Int},
    {"bitrate", Kind::Int}, {"announce_rate_target", Kind::Int}, {"announce_rate_grace", Kind::Int},
    {"announce_rate_penalty", Kind::Int},
    {"ic_burst_hold", Kind::Float}, {"ic_burst_freq_new", Kind::Float}, {"ic_burst_freq", Kind::Float},
    {"ic_pr_burst_freq_new", Kind::Float}, {"ic_pr_burst_freq", Kind::Float}, {"ec_pr_freq", Kind::Float},
    {"ic_new_time", Kind::Float}, {"ic_burst_penalty", Kind::Float},
    {"ic_held_release_interval", Kind::Float}, {"announce_cap", Kind::Float},
    {"ingress_control", Kind::Bool}, {"egress_control", Kind::Bool}, {"bootstrap_only", Kind::Bool},
    {"recursive_prs", Kind::Bool}, {"announces_from_internal", Kind::Bool},
    {"announces_to_internal", Kind::Bool}, {"ignore_config_warnings", Kind::Bool},
    {"discoverable", Kind::Bool},
});

// And these when `discoverable` is on.
constexpr std::array kDiscoveryKeys = std::to_array<TypedKey>({
    {"announce_interval", Kind::Int}, {"discovery_stamp_value", Kind::Int},
    {"discovery_frequency", Kind::Int}, {"discovery_bandwidth", Kind::Int},
    {"discovery_modulation", Kind::Int}, {"discovery_encrypt", Kind::Bool}, {"publish_ifac", Kind::Bool},
    {"latitude", Kind::Float}, {"longitude", Kind::Float}, {"height", Kind::Float},
});

// An identity hash is 16 bytes, written as 32 hex characters.
constexpr std::size_t kIdentityHashHexLength = 32;

// as Python's bytes.fromhex: pairs of hex digits, spaces allowed between them.
std::optional<Bytes> rpc_key_from(std::string text) {
  // All whitespace is removed, not only the whitespace between pairs, so both "ab cd" and "a bcd"
  // become "abcd" before decoding.
  std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
  // A key that is empty after stripping, and one that from_hex rejects with invalid_argument, both
  // reach the log line, so rpc_key becomes nullopt.
  try {
    if (!text.empty()) return from_hex(text);
  } catch (const std::invalid_argument&) {
  }
  log("Invalid shared instance RPC key specified, falling back to default key", LOG_ERROR);
  return std::nullopt;
}

// Absent keys are skipped. For present keys the converted result is thrown away, because the call
// is made only for the validation the accessor performs.
void check_types(const ConfigSection& section, std::span<const TypedKey> keys) {
  for (const auto& [key, kind] : keys) {
    if (section.find_value(key) == nullptr) continue;
    switch (kind) {
      case Kind::Bool: section.as_bool(key); break;
      case Kind::Int: section.as_int(key); break;
      case Kind::Float: section.as_float(key); break;
      case Kind::IdentityHashList:
        for (const auto& hash : section.as_list(key)) {
          // isxdigit accepts both cases, so upper- and lower-case hashes pass; a member of 31
          // characters, or one holding 'g', is reported with its text.
          bool is_hex = std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); });
          if (hash.size() != kIdentityHashHexLength || !is_hex) {
            section.fail(key, "lists \"" + hash + "\", which is not an identity hash of 32 hexadecimal characters");
          }
        }
        break;
    }
  }
}

// The reference reads every value of [logging] and [reticulum] once, so an interpolation that
// cannot be resolved is fatal for any key there.
void resolve_all_values(const ConfigSection& section) {
  // as_list is used so that single values and lists are both resolved; the result is discarded.
  for (const auto& key : section.keys()) section.as_list(key);
}

// Lowercases byte by byte with std::tolower; multi-byte characters are not treated as units.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Accepts 0 through 65535 inclusive. For example, 70000 is reported through fail, and the cast
// only follows the range check.
std::uint16_t port(const ConfigSection& section, std::string_view key) {
  std::int64_t value = section.as_int(key);
  if (value < 0 || value > 65535) section.fail(key, "is " + std::to_string(value) + ", which is not a TCP port");
  return static_cast<std::uint16_t>(value);
}

// Leaves target at its current value when the key is absent.
void set_if_present(const ConfigSection& section, std::string_view key, bool& target) {
  if (section.find_value(key) != nullptr) target = section.as_bool(key);
}

// A value compared against fixed words: a list never matches (the reference compares its
// printed form), but its members are still interpolated.
std::optional<std::string> word(const ConfigSection& section, std::string_view key) {
  // An absent key gives nullopt, so callers can tell "not given" apart from a list, which gives
  // "".
  const ConfigValue* value = section.find_value(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_list()) {
    section.as_list(key);
    return "";
  }
  return section.as_string(key);
}

// Expects lowercased input and matches whole words only, so "access point" with a space is not
// recognised.
std::optional<std::uint8_t> mode_from_word(const std::string& word) {
  using I = InterfaceConfig;
  if (word == "full") return I::MODE_FULL;
  if (word == "access_point" || word == "accesspoint" || word == "ap") return I::MODE_ACCESS_POINT;
  if (word == "pointtopoint" || word == "ptp") return I::MODE_POINT_TO_POINT;
  if (word == "roaming") return I::MODE_ROAMING;
  if (word == "boundary") return I::MODE_BOUNDARY;
  if (word == "gateway" || word == "gw") return I::MODE_GATEWAY;
  if (word == "internal") return I::MODE_INTERNAL;
  return std::nullopt;
}

// `interface_mode` wins over `mode`. Reference quirk: under `interface_mode`, gateway and
// internal are recognised only through the `mode` key (compared as written), and any other
// unrecognised `interface_mode` also needs `mode` to exist.
std::uint8_t interface_mode(const ConfigSection& section) {
  using I = InterfaceConfig;
  // Example: interface_mode = PTP is lowercased and gives point-to-point at once. interface_mode =
  // gateway with mode = gw gives gateway. With mode = GW it gives full, because the fallback is
  // not lowercased.
  if (auto word_given = word(section, "interface_mode")) {
    auto mode = mode_from_word(lowercase(*word_given));
    if (mode && *mode != I::MODE_GATEWAY && *mode != I::MODE_INTERNAL) return *mode;
    // Reached for gateway, internal, or any unrecognised interface_mode word, including a list,
    // which word turns into "".
    auto fallback = word(section, "mode");
    if (!fallback) {
      section.fail("interface_mode", "is \"" + *word_given +
                                         "\", which the reference resolves through a \"mode\" key, and there is "
                                         "none; write mode = " + *word_given + " instead");
    }
    // The fallback is compared exactly as written; only these words count, and anything else gives
    // full.
    if (*fallback == "gateway" || *fallback == "gw") return I::MODE_GATEWAY;
    if (*fallback == "internal") return I::MODE_INTERNAL;
    return I::MODE_FULL;
  }
  // With only `mode` given, the word is lowercased, and an unknown word or a list falls back to
  // full.
  if (auto word_given = word(section, "mode")) return mode_from_word(lowercase(*word_given)).value_or(I::MODE_FULL);
  return I::MODE_FULL;
}

// The last non-empty value of the given keys, in the reference's order of precedence.
std::optional<std::string> ifac_text(const ConfigSection& section, bool enabled,
                                     std::initializer_list<std::string_view> keys) {
  // Later keys override earlier ones. If both networkname and network_name are non-empty,
  // network_name wins, and an empty value never clears an earlier one.
  std::optional<std::string> text;
  for (std::string_view key : keys) {
    const ConfigValue* value = section.find_value(key);
    if (value == nullptr) continue;
    // A list is an error only for an enabled interface; for a disabled one it is skipped without
    // being resolved.
    if (value->is_list()) {
      if (enabled) section.fail(key, "is a list (" + value->raw() + "), but one value is needed");
      continue;
    }
    std::string resolved = section.as_string(key);
    if (!resolved.empty()) text = std::move(resolved);
  }
  return text;
}

bool interface_enabled(const ConfigSection& section) {
  // Either key being true enables the interface. Because of short-circuiting, `enabled` is read
  // only when interface_enabled is absent or false.
  auto is_on = [&](std::string_view key) { return section.find_value(key) != nullptr && section.as_bool(key); };
  return is_on("interface_enabled") || is_on("enabled");
}

InterfaceConfig interface_from(std::shared_ptr<const ConfigSection> section) {
  const ConfigSection& s = *section;
  // Runs before anything else, so type errors surface for disabled interfaces too.
  check_types(s, kInterfaceKeys);

  InterfaceConfig out;
  out.name = s.name();
  out.mode = interface_mode(s);
  out.enabled = interface_enabled(s);
  if (s.find_value("ifac_size") != nullptr) {
    // The value is given in bits and stored in bytes; for example, 130 bits becomes 16 bytes
    // because integer division drops the remainder. Values below the minimum leave the default in
    // place.
    std::int64_t bits = s.as_int("ifac_size");
    if (bits >= InterfaceConfig::IFAC_MIN_SIZE * 8) out.ifac_size = static_cast<std::size_t>(bits / 8);
  }
  out.network_name = ifac_text(s, out.enabled, {"networkname", "network_name"});
  out.passphrase = ifac_text(s, out.enabled, {"passphrase", "pass_phrase"});
  // A bitrate below MINIMUM_BITRATE is ignored without any report.
  if (s.find_value("bitrate") != nullptr && s.as_int("bitrate") >= InterfaceConfig::MINIMUM_BITRATE) {
    out.bitrate = s.as_int("bitrate");
  }
  if (s.find_value("announce_cap") != nullptr) {
    // The cap is a percentage turned into a fraction, so 2.5 becomes 0.025; 0, negative values,
    // and anything above 100 leave the default.
    double cap = s.as_float("announce_cap");
    if (cap > 0 && cap <= 100) out.announce_cap = cap / 100.0;
  }

  // An enabled interface must have a resolvable type. A disabled one takes the type's text() only
  // when it is present and not a list.
  if (out.enabled) {
    out.type = s.as_string("type");
  } else if (const ConfigValue* type = s.find_value("type"); type != nullptr && !type->is_list()) {
    out.type = type->text();
  }
  // Discovery keys are validated only when discoverable is true.
  if (s.find_value("discoverable") != nullptr && s.as_bool("discoverable")) {
    check_types(s, kDiscoveryKeys);
    // A discoverable interface must be reachable: the reference moves it to gateway mode (access
    // point for RNodes) unless told to leave the mode alone.
    bool mode_ok = out.mode == InterfaceConfig::MODE_GATEWAY || out.mode == InterfaceConfig::MODE_ACCESS_POINT ||
                   out.mode == InterfaceConfig::MODE_INTERNAL;
    bool keep_mode = s.find_value("ignore_config_warnings") != nullptr && s.as_bool("ignore_config_warnings");
    if (!mode_ok && !keep_mode) {
      // as_string is called here even for a disabled interface, so a discoverable one without a
      // type reaches fail.
      std::string type = s.as_string("type");
      bool rnode = type == "RNodeInterface" || type == "RNodeMultiInterface";
      out.mode = rnode ? InterfaceConfig::MODE_ACCESS_POINT : InterfaceConfig::MODE_GATEWAY;
    }
  }
  // `outgoing` is read only for enabled interfaces.
  if (out.enabled && s.find_value("outgoing") != nullptr) out.outgoing = s.as_bool("outgoing");
  // out now holds the section alive; s stays valid because moving the pointer does not release the
  // section it points to.
  out.section = std::move(section);
  return out;
}

// A level from the file is taken as written: one outside the levels is a mistake, not a wish
// for the nearest level, and it is refused even when the program sets its own level.
std::optional<int> file_loglevel(const ConfigSection& logging) {
  // Absent gives nullopt, which resolve_loglevel treats as "use LOG_NOTICE".
  if (logging.find_value("loglevel") == nullptr) return std::nullopt;
  const std::int64_t level = logging.as_int("loglevel");
  if (level < LOG_CRITICAL || level > LOG_EXTREME) {
    logging.fail("loglevel", "is " + std::to_string(level) + ", which is not a log level (" +
                                 std::to_string(LOG_CRITICAL) + " to " + std::to_string(LOG_EXTREME) + ")");
  }
  return static_cast<int>(level);
}

// The shared instance's unix socket is the abstract name "\0rns/<instance_name>", which must fit
// a socket address; a longer name would fail to bind and then look like an instance that runs.
void check_instance_name(const ConfigSection& reticulum, const std::string& name) {
  constexpr std::string_view kPrefix("\0rns/", 5);
  // Room left after the 5-byte prefix; with a 108-byte sun_path, for example, a name may have 103
  // bytes.
  constexpr std::size_t kSocketNameRoom = sizeof(sockaddr_un::sun_path) - kPrefix.size();
  if (name.size() > kSocketNameRoom) {
    reticulum.fail("instance_name", "is " + std::to_string(name.size()) + " bytes long; a shared instance name holds at most " +
                                        std::to_string(kSocketNameRoom));
  }
  // An embedded NUL would cut the socket name short, so it is rejected outright.
  if (name.find('\0') != std::string::npos) reticulum.fail("instance_name", "holds a NUL character");
}

}  // namespace

// Empty text gives no sections, so every member keeps its default.
ReticulumConfig::ReticulumConfig() : ReticulumConfig(Config::parse("")) {}

// [logging] is handled before [reticulum], and within each section resolving and type checks come
// before any single key is read; without [reticulum], the rest keeps its defaults.
ReticulumConfig::ReticulumConfig(Config parsed) : config(std::make_shared<const Config>(std::move(parsed))) {
  if (const ConfigSection* logging = config->section("logging")) {
    resolve_all_values(*logging);
    set_if_present(*logging, "logtimestamps", logtimestamps);
    loglevel = file_loglevel(*logging);
  }
  const ConfigSection* reticulum = config->section("reticulum");
  if (reticulum == nullptr) return;
  const ConfigSection& r = *reticulum;
  resolve_all_values(r);
  check_types(r, kReticulumKeys);

  set_if_present(r, "share_instance", share_instance);
  if (r.find_value("instance_name") != nullptr) instance_name = r.as_string("instance_name");
  if (r.find_value("shared_instance_type") != nullptr) {
    // Other words are ignored, as in the reference.
    std::string type = lowercase(r.as_string("shared_instance_type"));
    if (type == "unix") shared_instance_type = SharedInstanceType::Unix;
    if (type == "tcp") shared_instance_type = SharedInstanceType::Tcp;
  }
  // Also checks the default instance_name when the key is absent, unless the type is Tcp.
  if (shared_instance_type != SharedInstanceType::Tcp) check_instance_name(r, instance_name);
  if (r.find_value("shared_instance_port") != nullptr) shared_instance_port = port(r, "shared_instance_port");
  if (r.find_value("instance_control_port") != nullptr) instance_control_port = port(r, "instance_control_port");
  set_if_present(r, "enable_transport", enable_transport);
  set_if_present(r, "static_transport_identity", static_transport_identity);
  set_if_present(r, "panic_on_interface_error", panic_on_interface_error);
  set_if_present(r, "use_implicit_proof", use_implicit_proof);
  set_if_present(r, "respond_to_probes", respond_to_probes);
  // This setting can only be switched on from the file; a false value leaves the default
  // unchanged.
  if (r.find_value("link_mtu_discovery") != nullptr && r.as_bool("link_mtu_discovery")) link_mtu_discovery = true;
  // A malformed key leaves rpc_key as nullopt, through rpc_key_from.
  if (r.find_value("rpc_key") != nullptr) rpc_key = rpc_key_from(r.as_string("rpc_key"));
}

// An explicit request wins and verbosity is ignored. Without a file level, the result is
// LOG_NOTICE regardless of verbosity. Otherwise verbosity shifts the file level, and the sum is
// clamped to the valid range.
int ReticulumConfig::resolve_loglevel(std::optional<int> requested_loglevel, std::optional<int> verbosity) const {
  if (requested_loglevel) return std::clamp(*requested_loglevel, LOG_CRITICAL, LOG_EXTREME);
  if (!loglevel) return LOG_NOTICE;
  return std::clamp(*loglevel + verbosity.value_or(0), LOG_CRITICAL, LOG_EXTREME);
}

std::vector<InterfaceConfig> ReticulumConfig::interfaces() const {
  std::vector<InterfaceConfig> out;
  const ConfigSection* interfaces = config->section("interfaces");
  if (interfaces == nullptr) return out;
  for (const ConfigSection* section : interfaces->sections()) {
    // The aliasing constructor shares ownership of the whole Config while pointing at one section,
    // so each InterfaceConfig keeps the Config alive.
    out.push_back(interface_from(std::shared_ptr<const ConfigSection>(config, section)));
  }
  return out;
}

}  // namespace RNS
