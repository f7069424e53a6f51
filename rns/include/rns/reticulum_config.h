#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/config.h"

namespace RNS {

// One `[[Name]]` under `[interfaces]`, with the keys every interface type shares resolved as
// RNS/Reticulum.py, Reticulum._synthesize_interface does. The interface's own keys
// (target_host, listen_port, kiss_framing, group_id, devices, ...) are read from `section`
// by the interface's code.
struct InterfaceConfig {
  // Interface modes with the reference's values (Interface.MODE_*).
  static constexpr std::uint8_t MODE_FULL = 0x01;
  static constexpr std::uint8_t MODE_POINT_TO_POINT = 0x02;
  static constexpr std::uint8_t MODE_ACCESS_POINT = 0x03;
  static constexpr std::uint8_t MODE_ROAMING = 0x04;
  static constexpr std::uint8_t MODE_BOUNDARY = 0x05;
  static constexpr std::uint8_t MODE_GATEWAY = 0x06;
  static constexpr std::uint8_t MODE_INTERNAL = 0x07;

  static constexpr std::int64_t MINIMUM_BITRATE = 5;   // smaller configured bitrates are ignored
  static constexpr std::int64_t IFAC_MIN_SIZE = 1;     // bytes; smaller ifac_size is ignored
  static constexpr double DEFAULT_ANNOUNCE_CAP = 0.02;  // 2 % of the bitrate

  std::string name;  // the section name, shown as the interface's name
  // The configured type, e.g. "TCPClientInterface". Types the stack does not implement are not
  // an error here; the stack skips them with a warning.
  std::string type;
  // `interface_enabled` or `enabled` is true. A section with neither is not used.
  bool enabled = false;
  std::uint8_t mode = MODE_FULL;
  bool outgoing = true;
  std::optional<std::int64_t> bitrate;       // bits/s, when configured and >= MINIMUM_BITRATE
  // Interface access codes: network_name / networkname and passphrase / pass_phrase (empty
  // counts as absent), and ifac_size converted from bits in the file to bytes.
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
  std::optional<std::size_t> ifac_size;
  double announce_cap = DEFAULT_ANNOUNCE_CAP;  // fraction of the bitrate announces may use
  // All of the section's keys and subsections, shared with the parsed file.
  std::shared_ptr<const ConfigSection> section;
};

// The typed settings of a Reticulum config file, read as RNS/Reticulum.py, Reticulum.__apply_config
// reads them. Keys this stack does not use stay available through `config`.
class ReticulumConfig {
 public:
  enum class SharedInstanceType { Unix, Tcp };

  static constexpr std::uint16_t DEFAULT_SHARED_INSTANCE_PORT = 37428;
  static constexpr std::uint16_t DEFAULT_INSTANCE_CONTROL_PORT = 37429;

  // Reads [logging] and [reticulum]. Throws ConfigError where the reference would refuse the
  // file (a value of the wrong form for a key it converts, an unresolvable interpolation), and
  // where it would guess: a `loglevel` outside the levels, an `instance_name` that cannot name
  // the shared instance's socket.
  explicit ReticulumConfig(Config config);
  // The settings of an empty file.
  ReticulumConfig();

  // [reticulum]
  bool share_instance = true;
  std::string instance_name = "default";
  // As configured; absent means the platform's choice (unix sockets on Linux).
  std::optional<SharedInstanceType> shared_instance_type;
  std::uint16_t shared_instance_port = DEFAULT_SHARED_INSTANCE_PORT;
  std::uint16_t instance_control_port = DEFAULT_INSTANCE_CONTROL_PORT;
  bool enable_transport = false;
  bool static_transport_identity = false;
  bool panic_on_interface_error = false;
  bool use_implicit_proof = true;
  // The reference only ever switches this on, and it is on by default; "no" changes nothing.
  bool link_mtu_discovery = true;
  bool respond_to_probes = false;
  // The key of the shared instance's control socket, from `rpc_key` (hex). Absent: derived from
  // the transport identity. A value that is no hex is logged and ignored, as the reference does.
  std::optional<Bytes> rpc_key;

  // [logging]
  bool logtimestamps = true;
  // As written (LOG_CRITICAL to LOG_EXTREME); absent when the file sets none.
  std::optional<int> loglevel;

  // The log level a stack starts with. As Reticulum.__init__ and __apply_config: a level given
  // to the stack's constructor is clamped to 0..8 and wins over the file's `loglevel` (which is
  // checked all the same); otherwise the file's `loglevel` plus the constructor's verbosity (if any),
  // clamped to 0..8; with neither, LOG_NOTICE (3), the reference's process default (the
  // verbosity is not applied to it).
  int resolve_loglevel(std::optional<int> requested_loglevel = std::nullopt,
                       std::optional<int> verbosity = std::nullopt) const;

  // One entry per `[[Name]]` under [interfaces], in file order, disabled ones included. Read on
  // demand because the reference reads them only when it opens interfaces (as a shared or
  // standalone instance, not as a client of a shared instance), so only then can they fail.
  // Throws ConfigError for the first section the reference would refuse.
  std::vector<InterfaceConfig> interfaces() const;

  // The whole parsed file.
  std::shared_ptr<const Config> config;
};

}  // namespace RNS
