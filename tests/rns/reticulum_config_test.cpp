// The typed Reticulum settings, as RNS/Reticulum.py reads them from a config file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "rns/log.h"
#include "rns/reticulum_config.h"
#include "support/reference.h"

namespace {

using RNS::Config;
using RNS::ConfigError;
using RNS::InterfaceConfig;
using RNS::ReticulumConfig;

// Parses the text into a generic Config and then builds the typed settings from it, so a
// ConfigError from either step reaches the caller; error_of relies on that to catch both parse and
// conversion failures.
ReticulumConfig read(const std::string& text) { return ReticulumConfig(Config::parse(text)); }

// Runs the action and returns the message of the ConfigError it throws, or "no error" if it
// finishes normally; any other exception type is not caught here and reaches gtest.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "no error";
}

// Every typed setting on one line, so a test states a whole configuration at once.
std::string settings(const ReticulumConfig& c) {
  // Prints "-" when shared_instance_type is unset, which covers both an absent key and an
  // unrecognised value such as "pipe".
  auto type = [&] {
    if (!c.shared_instance_type) return "-";
    return *c.shared_instance_type == ReticulumConfig::SharedInstanceType::Tcp ? "tcp" : "unix";
  };
  std::ostringstream out;
  // Booleans print as 0 or 1 because the stream is not in boolalpha mode. The loglevel shown is
  // resolve_loglevel() with no requested level and no verbosity, so it is the file's level or the
  // default of 3.
  out << "share=" << c.share_instance << " name=" << c.instance_name << " type=" << type()
      << " ports=" << c.shared_instance_port << "," << c.instance_control_port << " transport=" << c.enable_transport
      << " static_id=" << c.static_transport_identity << " panic=" << c.panic_on_interface_error
      << " implicit_proof=" << c.use_implicit_proof << " mtu_discovery=" << c.link_mtu_discovery
      << " probes=" << c.respond_to_probes << " timestamps=" << c.logtimestamps << " loglevel=" << c.resolve_loglevel();
  // Only enabled interfaces are listed, so the default config shows none and the example config
  // shows only its one enabled section.
  for (const auto& interface : c.interfaces()) {
    if (interface.enabled) out << " [" << interface.name << ":" << interface.type << "]";
  }
  return out.str();
}

// A default-constructed ReticulumConfig stands for a missing or empty file.
TEST(ReticulumConfig, EmptyFileGivesTheReferenceDefaults) {
  EXPECT_EQ(settings(ReticulumConfig()),
            "share=1 name=default type=- ports=37428,37429 transport=0 static_id=0 panic=0 implicit_proof=1 "
            "mtu_discovery=1 probes=0 timestamps=1 loglevel=3");
}

TEST(ReticulumConfig, ReadsTheReticulumAndLoggingSections) {
  // Boolean values are written in mixed forms (No, yes, on, true, 1, off) and the type as
  // upper-case TCP, so parsing must accept all of these spellings case-insensitively.
  auto config = read(
      "[reticulum]\n"
      "  share_instance = No\n  instance_name = second\n  shared_instance_type = TCP\n"
      "  shared_instance_port = 40000\n  instance_control_port = 40001\n  enable_transport = yes\n"
      "  static_transport_identity = on\n  panic_on_interface_error = true\n  use_implicit_proof = no\n"
      "  link_mtu_discovery = no\n  respond_to_probes = 1\n  some_future_key = kept\n"
      "[logging]\n  loglevel = 6\n  logtimestamps = off\n");
  // link_mtu_discovery stays on: the reference only ever switches it on.
  EXPECT_EQ(settings(config),
            "share=0 name=second type=tcp ports=40000,40001 transport=1 static_id=1 panic=1 implicit_proof=0 "
            "mtu_discovery=1 probes=1 timestamps=0 loglevel=6");
  // Keys the typed settings do not know stay readable through the raw Config, so they are not
  // lost.
  EXPECT_EQ(config.config->section("reticulum")->as_string("some_future_key"), "kept");

  EXPECT_EQ(read("[reticulum]\nshared_instance_type = unix").shared_instance_type, ReticulumConfig::SharedInstanceType::Unix);
  // An unrecognised instance type is not an error; it leaves the optional empty.
  EXPECT_FALSE(read("[reticulum]\nshared_instance_type = pipe").shared_instance_type.has_value());
}

TEST(ReticulumConfig, ResolvesTheLogLevelAsTheReference) {
  struct Case {
    const char* file_level;  // nullptr: no loglevel key
    std::optional<int> requested;
    std::optional<int> verbosity;
    int expected;
  };
  // Expected levels follow these rules. Verbosity is added to a configured level and the sum is
  // clamped to 0..8, so "4"+2 gives 6, "7"+5 gives 12, clamped to 8, and "2"-5 gives -3, clamped
  // to 0. A requested level replaces the file level, ignores verbosity and is clamped the same
  // way, so 99 gives 8 and -1 gives 0.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, 3},  // the process default
      {nullptr, std::nullopt, 2, 3},             // verbosity only shifts a configured level
      {"4", std::nullopt, std::nullopt, 4},
      {"4", std::nullopt, 2, 6},
      {"7", std::nullopt, 5, 8},
      {"2", std::nullopt, -5, 0},
      {"4", 6, 2, 6},  // a requested level wins and ignores verbosity
      {"4", 99, std::nullopt, 8},
      {"4", -1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // With no file level the text is empty, so the config falls back to the default level of 3.
    std::string text = c.file_level ? std::string("[logging]\nloglevel = ") + c.file_level + "\n" : "";
    // The failure message prints -99 for an absent optional so the failing case can be identified.
    EXPECT_EQ(read(text).resolve_loglevel(c.requested, c.verbosity), c.expected)
        << (c.file_level ? c.file_level : "none") << " " << c.requested.value_or(-99) << " " << c.verbosity.value_or(-99);
  }
}

TEST(ReticulumConfig, ReadsInterfaceSections) {
  auto config = read(
      "[interfaces]\n"
      "  [[TCP Server]]\n"
      "    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = 4242\n"
      "  [[TCP to hub]]\n"
      "    type = TCPClientInterface\n    interface_enabled = True\n    target_host = 127.0.0.1\n"
      "    target_port = 4242\n    kiss_framing = no\n    outgoing = false\n    bitrate = 9600\n"
      "    network_name = testnet\n    passphrase = secret\n    ifac_size = 64\n    announce_cap = 10\n"
      "  [[Disabled]]\n"
      "    type = UDPInterface\n    enabled = no\n"
      "  [[Unmarked]]\n"
      "    type = AutoInterface\n    devices = eth0, wlan0\n"
      "  [[Exotic]]\n"
      "    type = SomeFutureInterface\n    enabled = yes\n"
      "  [[Radio]]\n"
      "    type = RNodeMultiInterface\n    enabled = yes\n"
      "    [[[Sub A]]]\n      frequency = 868000000\n");
  auto interfaces = config.interfaces();
  // interfaces() returns every subsection in file order, disabled ones included, which is why the
  // list has six entries.
  ASSERT_EQ(interfaces.size(), 6u);

  const auto& server = interfaces[0];
  EXPECT_EQ(server.name, "TCP Server");
  EXPECT_EQ(server.type, "TCPServerInterface");
  EXPECT_TRUE(server.enabled);
  // These are the defaults for a section that sets none of the shared keys: full mode, outgoing,
  // no bitrate, no IFAC settings and the default announce cap.
  EXPECT_EQ(server.mode, InterfaceConfig::MODE_FULL);
  EXPECT_TRUE(server.outgoing);
  EXPECT_FALSE(server.bitrate.has_value());
  EXPECT_FALSE(server.network_name || server.passphrase || server.ifac_size);
  EXPECT_EQ(server.announce_cap, InterfaceConfig::DEFAULT_ANNOUNCE_CAP);
  EXPECT_EQ(server.section->as_string("listen_ip"), "127.0.0.1");
  EXPECT_EQ(server.section->as_int("listen_port"), 4242);

  const auto& client = interfaces[1];
  EXPECT_TRUE(client.enabled);
  EXPECT_FALSE(client.outgoing);
  EXPECT_EQ(client.bitrate, 9600);
  EXPECT_EQ(client.network_name, "testnet");
  EXPECT_EQ(client.passphrase, "secret");
  // ifac_size is written in bits and stored in bytes, so 64 gives 8.
  EXPECT_EQ(client.ifac_size, 8u);
  // announce_cap is written as a percentage and stored as a fraction, so 10 gives 0.10.
  EXPECT_DOUBLE_EQ(client.announce_cap, 0.10);
  EXPECT_FALSE(client.section->as_bool("kiss_framing"));

  EXPECT_FALSE(interfaces[2].enabled);
  // A section with neither enabled nor interface_enabled counts as disabled, but its other keys
  // can still be read.
  EXPECT_FALSE(interfaces[3].enabled);  // neither enabled nor interface_enabled: skipped
  EXPECT_EQ(interfaces[3].section->as_list("devices"), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(interfaces[4].type, "SomeFutureInterface");
  // Sub-subsections such as [[[Sub A]]] stay nested inside the interface's section and are not
  // returned as interfaces of their own.
  EXPECT_EQ(interfaces[5].section->find_section("Sub A")->as_int("frequency"), 868000000);
}

TEST(ReticulumConfig, ResolvesSharedInterfaceKeysWithTheReferenceQuirks) {
  // Builds one enabled TCPServerInterface named X with the given extra keys and returns it; at(0)
  // throws if no interface comes back.
  auto one = [](const std::string& keys) {
    auto list = read("[interfaces]\n[[X]]\ntype = TCPServerInterface\nenabled = yes\n" + keys).interfaces();
    return list.at(0);
  };
  using I = InterfaceConfig;
  // Mode names are matched case-insensitively and have aliases (AP, ptp, GW), and an unknown name
  // gives full mode.
  const std::pair<const char*, std::uint8_t> modes[] = {
      {"mode = full", I::MODE_FULL}, {"mode = Access_Point", I::MODE_ACCESS_POINT}, {"mode = accesspoint", I::MODE_ACCESS_POINT},
      {"mode = AP", I::MODE_ACCESS_POINT}, {"mode = pointtopoint", I::MODE_POINT_TO_POINT}, {"mode = ptp", I::MODE_POINT_TO_POINT},
      {"mode = roaming", I::MODE_ROAMING}, {"mode = boundary", I::MODE_BOUNDARY}, {"mode = gateway", I::MODE_GATEWAY},
      {"mode = GW", I::MODE_GATEWAY}, {"mode = internal", I::MODE_INTERNAL}, {"mode = sideways", I::MODE_FULL},
      {"interface_mode = ptp\nmode = gateway", I::MODE_POINT_TO_POINT},  // interface_mode wins
      // Under interface_mode, gateway and internal come from the `mode` key, compared as written.
      {"interface_mode = gateway\nmode = gw", I::MODE_GATEWAY}, {"interface_mode = whatever\nmode = internal", I::MODE_INTERNAL},
      {"interface_mode = gateway\nmode = Gateway", I::MODE_FULL},
      // A discoverable interface is moved to gateway mode unless told not to.
      {"discoverable = yes", I::MODE_GATEWAY}, {"discoverable = yes\nmode = ap", I::MODE_ACCESS_POINT},
      {"discoverable = yes\nignore_config_warnings = yes\nmode = roaming", I::MODE_ROAMING},
  };
  // Each case is checked separately, and the keys text is printed when one fails.
  for (const auto& [keys, mode] : modes) EXPECT_EQ(one(keys).mode, mode) << keys;
  // With interface_mode = gateway and no mode key, reading the interfaces throws, and the message
  // names the key and both levels of its section.
  EXPECT_NE(error_of([&] { one("interface_mode = gateway"); }).find("\"interface_mode\" in [[X]] in [interfaces]"), std::string::npos);

  EXPECT_EQ(one("networkname = a\nnetwork_name = b").network_name, "b");
  // An empty network_name counts as absent, so the older networkname key is used instead.
  EXPECT_EQ(one("networkname = a\nnetwork_name = \"\"").network_name, "a");  // empty counts as absent
  EXPECT_EQ(one("pass_phrase = p").passphrase, "p");
  // Sizes are divided by 8 with integer division, and a result of zero is dropped. So 7 bits gives
  // 0 and no value, 8 gives 1, and 130 gives 16.
  EXPECT_FALSE(one("ifac_size = 7").ifac_size.has_value());
  EXPECT_EQ(one("ifac_size = 8").ifac_size, 1u);
  EXPECT_EQ(one("ifac_size = 130").ifac_size, 16u);
  // A bitrate below 5 is dropped, and 5 is the smallest value kept.
  EXPECT_FALSE(one("bitrate = 4").bitrate.has_value());
  EXPECT_EQ(one("bitrate = 5").bitrate, 5);
  // A cap that is zero, negative, above 100 or NaN falls back to the default, while exactly 100 is
  // kept as 1.0.
  for (const char* cap : {"0", "-1", "100.5", "nan"}) {
    EXPECT_EQ(one(std::string("announce_cap = ") + cap).announce_cap, I::DEFAULT_ANNOUNCE_CAP) << cap;
  }
  EXPECT_DOUBLE_EQ(one("announce_cap = 100").announce_cap, 1.0);
  // `enabled` is not even read once interface_enabled is true, as in the reference.
  EXPECT_TRUE(read("[interfaces]\n[[X]]\ntype = T\ninterface_enabled = yes\nenabled = nonsense").interfaces().at(0).enabled);
}

TEST(ReticulumConfig, RefusesWhatTheReferenceRefuses) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const Case cases[] = {
      {"[reticulum]\nshare_instance = perhaps", "config line 2: \"share_instance\" in [reticulum] is \"perhaps\""},
      {"[reticulum]\nshared_instance_port = 70000", "config line 2: \"shared_instance_port\" in [reticulum] is 70000"},
      {"[reticulum]\ndefault_gravity = heavy", "\"default_gravity\" in [reticulum]"},
      {"[reticulum]\nblackhole_sources = 521c87a83afb8f29e4455e77930b973b, abc", "lists \"abc\""},
      {"[reticulum]\ninstance_name = %(nowhere)s", "\"instance_name\" in [reticulum] refers to"},
      {"[logging]\nlogtimestamps = sometimes", "\"logtimestamps\" in [logging]"},
      // Where the reference would guess: a level it clamps or never reads, a socket name that
      // cannot be bound.
      {"[logging]\nloglevel = abc", "config line 2: \"loglevel\" in [logging] is \"abc\", which is not an integer"},
      {"[logging]\nloglevel = 99", "config line 2: \"loglevel\" in [logging] is 99, which is not a log level (0 to 8)"},
      {"[logging]\nloglevel = -1", "\"loglevel\" in [logging] is -1, which is not a log level"},
      {"[reticulum]\ninstance_name = " + std::string(5000, 'n'),
       "config line 2: \"instance_name\" in [reticulum] is 5000 bytes long; a shared instance name holds at most 103"},
      {"[reticulum]\ninstance_name = " + std::string(104, 'n'), "holds at most 103"},
  };
  for (const auto& c : cases) {
    // The full message is printed on failure, which runs read a second time just to get the text.
    EXPECT_NE(error_of([&] { read(c.text); }).find(c.message_part), std::string::npos) << error_of([&] { read(c.text); });
  }

  const Case interface_cases[] = {
      {"[interfaces]\n[[A]]\ntype = TCPClientInterface\nenabled = maybe", "config line 4: \"enabled\" in [[A]] in [interfaces]"},
      {"[interfaces]\n[[A]]\nenabled = yes", "\"type\" in [[A]] in [interfaces] is missing"},
      // Checked for disabled sections too, as the reference converts these before looking at `enabled`.
      {"[interfaces]\n[[A]]\nenabled = no\nbitrate = fast", "config line 4: \"bitrate\" in [[A]] in [interfaces]"},
      {"[interfaces]\n[[A]]\ntype = UDPInterface\nenabled = yes\npassphrase = a, b", "\"passphrase\" in [[A]] in [interfaces] is a list"},
  };
  for (const auto& c : interface_cases) {
    auto config = read(c.text);  // interfaces are only read when asked for
    EXPECT_NE(error_of([&] { config.interfaces(); }).find(c.message_part), std::string::npos)
        << error_of([&] { config.interfaces(); });
  }
  // A disabled section with no type key is accepted and gives an empty type; type is required only
  // when the section is enabled.
  EXPECT_EQ(read("[interfaces]\n[[A]]\nenabled = no").interfaces().at(0).type, "");
  // The longest name that fits the socket, and any name where the instance listens on TCP.
  EXPECT_EQ(read("[reticulum]\ninstance_name = " + std::string(103, 'n')).instance_name.size(), 103u);
  // The 103-byte name limit applies only to a Unix socket, so a TCP instance accepts a 5000-byte
  // name.
  EXPECT_NO_THROW(read("[reticulum]\nshared_instance_type = tcp\ninstance_name = " + std::string(5000, 'n')));
  // A requested level overrides the file's level of 8.
  EXPECT_EQ(read("[logging]\nloglevel = 8").resolve_loglevel(RNS::LOG_DEBUG), RNS::LOG_DEBUG);
}

// The example config `rnsd --exampleconfig` prints, read from the reference's source when it is
// on this machine, RNS_REFERENCE_PATH (its text is not ours to copy).
TEST(ReticulumConfig, ReadsTheReferenceExampleConfig) {
  const auto reference = testing_support::reference_source();
  // The test is skipped, not failed, when no source tree is named.
  if (!reference) GTEST_SKIP() << "RNS_REFERENCE_PATH does not name the reference's source";
  std::ifstream file(*reference / "RNS" / "Utilities" / "rnsd.py");
  ASSERT_TRUE(file);
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string text = buffer.str();
  // The example is taken as the text between the opening marker and the next triple quote.
  const std::string opening = "__example_rns_config__ = '''";
  auto start = text.find(opening);
  ASSERT_NE(start, std::string::npos);
  start += opening.size();
  auto end = text.find("'''", start);
  ASSERT_NE(end, std::string::npos);

  auto config = read(text.substr(start, end - start));
  // The example leaves most settings at their defaults, sets loglevel to 4 and enables only the
  // Default Interface section.
  EXPECT_EQ(settings(config),
            "share=1 name=default type=- ports=37428,37429 transport=0 static_id=0 panic=0 implicit_proof=1 "
            "mtu_discovery=1 probes=0 timestamps=1 loglevel=4 [Default Interface:AutoInterface]");
  auto interfaces = config.interfaces();
  // The example holds at least eight interface sections, most of them disabled, and all of them
  // must be readable.
  EXPECT_GE(interfaces.size(), 8u);
  for (const auto& interface : interfaces) {
    if (interface.type == "TCPClientInterface") {
      EXPECT_EQ(interface.section->as_int("target_port"), 4242);
    } else if (interface.type == "UDPInterface") {
      EXPECT_EQ(interface.section->as_string("forward_ip"), "255.255.255.255");
    }
  }
}

}  // namespace
