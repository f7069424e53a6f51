// meshlark-status's text: the reference's number formats (figures checked against RNS 1.4.2's
// prettysize, prettyspeed, prettytime and rnstatus.speed_str) and rnstatus's layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "status_report.h"

namespace {

using RNS::Bytes;
using RNS::from_hex;
using RNS::MsgpackValue;
using Map = MsgpackValue::Map;
using Array = MsgpackValue::Array;
using namespace meshlark::status;

// Each table pairs an input with the text the tool must print; a failing row names its input
// through the streamed value.
TEST(StatusReport, NumbersReadAsTheReferencePrintsThem) {
  // 1234 bytes is 1234/1000 = 1.234, shown as "1.23 KB"; 999999 stays in kilobytes because 999.999
  // only rounds to 1000.00 after the unit is chosen; the largest unit drops the space.
  const std::vector<std::pair<double, std::string>> sizes = {
      {0, "0 B"}, {999, "999 B"}, {1000, "1.00 KB"}, {1234, "1.23 KB"}, {999999, "1000.00 KB"},
      {1500000, "1.50 MB"}, {2.5e9, "2.50 GB"}, {1e27, "1000.00YB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(pretty_size(bytes), text) << bytes;

  // Each speed is checked through both functions: they differ at zero ("0 bps" against "0.00 bps")
  // and in the kilo prefix ("Kbps" against "kbps").
  const std::vector<std::tuple<double, std::string, std::string>> speeds = {
      {0, "0 bps", "0.00 bps"},           {1234.5, "1.23 Kbps", "1.23 kbps"},  {62500, "62.50 Kbps", "62.50 kbps"},
      {1e6, "1.00 Mbps", "1.00 Mbps"},    {1e9, "1.00 Gbps", "1.00 Gbps"},     {3.3e12, "3.30 Tbps", "3.30 Tbps"}};
  for (const auto& [bits, traffic, rate] : speeds) {
    EXPECT_EQ(pretty_speed(bits), traffic) << bits;
    EXPECT_EQ(rate_text(bits), rate) << bits;
  }

  // The split into units comes before rounding, so 59.999 stays under a minute yet prints "60.0s";
  // a whole hour prints no seconds part, 2.675 rounds down to "2.67s", and a negative span carries
  // one leading minus sign.
  const std::vector<std::pair<double, std::string>> times = {
      {0.0, "0s"}, {0.004, "0s"}, {1.0, "1.0s"}, {5.4217, "5.42s"}, {59.999, "60.0s"}, {61.0, "1m and 1.0s"},
      {3600.0, "1h"}, {3661.5, "1h, 1m and 1.5s"}, {180122.256, "2d, 2h, 2m and 2.26s"}, {2.675, "2.67s"},
      {-90.0, "-1m and 30.0s"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(pretty_time(seconds), text) << seconds;
}

// Builds one interface entry with the keys render_interfaces reads; each test adjusts it through
// set.
Map interface(const std::string& name, const std::string& type, MsgpackValue clients, std::uint64_t rxb,
              std::uint64_t txb) {
  // A bitrate of 10000000 prints "Rate : 10.00 Mbps", txs 1234.5 prints "1.23 Kbps" and rxs 0.0
  // prints "0 bps" in the expected traffic lines.
  return Map{{"clients", std::move(clients)}, {"bitrate", 10000000}, {"rxs", 0.0}, {"txs", 1234.5},
             {"ifac_signature", nullptr},     {"ifac_size", nullptr}, {"ifac_netname", nullptr},
             {"autoconnect_source", nullptr}, {"name", name},         {"short_name", "x"},
             {"type", type},                  {"rxb", rxb},           {"txb", txb},
             {"status", true},                {"mode", 1},            {"gravity", 0},
             {"announces_to_internal", nullptr}};
}

// Replaces the value of each entry whose key equals the string and adds nothing when the key is
// absent, so only keys that interface already made can be changed.
void set(Map& map, const std::string& key, MsgpackValue value) {
  for (auto& [existing, held] : map) {
    if (existing == MsgpackValue(key)) held = std::move(value);
  }
}

// Four interfaces: a shared instance serving two programs, a server with an access code, a client
// it spawned, and one that is down.
MsgpackValue instance_stats() {
  Map shared = interface("Shared Instance[rns/default]", "LocalServerInterface", 2, 0, 1500);
  set(shared, "bitrate", 1000000000);
  // A 16-byte ifac_size prints "128-bit IFAC", and the signature is shown only by its last five
  // bytes, "<…bbccddeeff>".
  Map server = interface("TCPServerInterface[TCP Server/127.0.0.1:4242]", "TCPServerInterface", 1, 183, 171);
  set(server, "ifac_signature", from_hex("00112233445566778899aabbccddeeff"));
  set(server, "ifac_size", 16);
  set(server, "ifac_netname", "closed net");
  set(server, "mode", 4);  // roaming
  // With clients nil and this name, the expected output shows this interface only when the first
  // render option is true.
  Map spawned = interface("TCPInterface[Client on TCP Server/127.0.0.1:33770]", "TCPClientInterface", nullptr, 183, 171);
  // status false prints "Down", and this entry's output is expected to include "Mode : Full".
  Map down = interface("UDPInterface[UDP/127.0.0.1:4243]", "UDPInterface", nullptr, 0, 0);
  set(down, "status", false);
  // transport_uptime 65.5 prints "Uptime is 1m and 5.5s" in the footer.
  return Map{{"interfaces", Array{shared, server, spawned, down}},
             {"rxb", 183},
             {"txb", 1671},
             {"transport_id", from_hex("0db895109132e60de02450c23bcdab7a")},
             {"network_id", nullptr},
             {"transport_uptime", 65.5},
             {"probe_responder", from_hex("4e2804cfc8bd623e6bb09ae1748c24b1")},
             {"rss", 12345678}};
}

// Each traffic line pads the size to 11 characters before the speed: "1.50 KB" gets 4 spaces, "171
// B" gets 6 and "0 B" gets 8.
TEST(StatusReport, InterfacesInRnstatusLayout) {
  const std::string shared =
      "\n Shared Instance[rns/default]\n"
      "    Status    : Up\n"
      "    Serving   : 2 programs\n"
      "    Rate      : 1.00 Gbps\n"
      "    Traffic   : ↑1.50 KB    1.23 Kbps\n"
      "                ↓0 B        0 bps\n";
  const std::string server =
      "\n TCPServerInterface[TCP Server/127.0.0.1:4242]\n"
      "    Network   : closed net\n"
      "    Status    : Up\n"
      "    Clients   : 1\n"
      "    Mode      : Roaming\n"
      "    Rate      : 10.00 Mbps\n"
      "    Access    : 128-bit IFAC by <…bbccddeeff>\n"
      "    Traffic   : ↑171 B      1.23 Kbps\n"
      "                ↓183 B      0 bps\n";
  const std::string spawned =
      "\n TCPInterface[Client on TCP Server/127.0.0.1:33770]\n"
      "    Status    : Up\n"
      "    Rate      : 10.00 Mbps\n"
      "    Traffic   : ↑171 B      1.23 Kbps\n"
      "                ↓183 B      0 bps\n";
  const std::string down =
      "\n UDPInterface[UDP/127.0.0.1:4243]\n"
      "    Status    : Down\n"
      "    Mode      : Full\n"
      "    Rate      : 10.00 Mbps\n"
      "    Traffic   : ↑0 B        1.23 Kbps\n"
      "                ↓0 B        0 bps\n";
  const std::string footer =
      "\n Transport Instance <0db895109132e60de02450c23bcdab7a> running\n"
      " Probe responder at <4e2804cfc8bd623e6bb09ae1748c24b1> active\n"
      " Uptime is 1m and 5.5s";

  EXPECT_EQ(render_interfaces(instance_stats(), {}), shared + server + down + footer + "\n\n");
  // A link count of 1 reads "1 entry", singular, and joins the uptime line when a transport id is
  // present.
  EXPECT_EQ(render_interfaces(instance_stats(), {true, 1}),
            shared + server + spawned + down + footer + ", 1 entry in link table\n\n");

  // Without transport the link count stands alone; a malformed answer is an error, not a crash.
  MsgpackValue standalone = Map{{"interfaces", Array{}}, {"rxb", 0}, {"txb", 0}};
  // Without a transport_id there is no footer, so the count of 3 stands on its own line as "3
  // entries".
  EXPECT_EQ(render_interfaces(standalone, {false, 3}), "\n 3 entries in link table\n\n");
  MsgpackValue nameless = Map{{"interfaces", Array{Map{{"status", true}}}}};
  // An interface without a name must raise MsgpackError instead of printing a block.
  EXPECT_THROW(render_interfaces(nameless, {}), RNS::MsgpackError);
}

// A's 4-hop path comes first because interfaces sort before hops; on B, 1 hop precedes 2.
TEST(StatusReport, PathsInRnpathLayoutSortedByInterfaceThenHops) {
  // Sets UTC so the expiry text is the same on any machine; the fraction of a second is dropped.
  setenv("TZ", "UTC", 1);
  tzset();
  auto entry = [](const std::string& hash, std::uint64_t hops, const std::string& on) {
    return Map{{"hash", from_hex(hash)}, {"timestamp", 1700000000.5}, {"via", from_hex(std::string(32, 'a'))},
               {"hops", hops},           {"expires", 1700604800.9},  {"interface", on}};
  };
  MsgpackValue table = Array{entry(std::string(32, '3'), 2, "TCPInterface[B]"), entry(std::string(32, '2'), 1, "TCPInterface[B]"),
                             entry(std::string(32, '1'), 4, "TCPInterface[A]")};
  // "1 hop " keeps a trailing blank so it lines up with "hops".
  const std::string via = " away via <" + std::string(32, 'a') + "> on ";
  EXPECT_EQ(render_paths(table), "<" + std::string(32, '1') + "> is 4 hops" + via + "TCPInterface[A] expires 2023-11-21 22:13:20\n" +
                                     "<" + std::string(32, '2') + "> is 1 hop " + via + "TCPInterface[B] expires 2023-11-21 22:13:20\n" +
                                     "<" + std::string(32, '3') + "> is 2 hops" + via + "TCPInterface[B] expires 2023-11-21 22:13:20\n");
  EXPECT_EQ(render_paths(Array{}), "");
}

TEST(StatusReport, JsonAsTheReferenceToolsPrintIt) {
  MsgpackValue value = Map{{"hash", from_hex("00ff")}, {"rxs", 0.0}, {"uptime", 12.25}, {"n", -3}, {"up", true},
                           {"none", nullptr}, {"name", "Café \"x\"\n"}, {"list", Array{1, "a"}}, {from_hex("0a"), 1}};
  EXPECT_EQ(to_json(value),
            R"({"hash": "00ff", "rxs": 0.0, "uptime": 12.25, "n": -3, "up": true, "none": null, )"
            R"("name": "Caf\u00e9 \"x\"\n", "list": [1, "a"], "0a": 1})");
}

}  // namespace
