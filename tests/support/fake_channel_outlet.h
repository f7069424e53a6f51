#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "channel/channel_engine.h"
#include "channel/channel_outlet.h"
#include "rns/bytes.h"

namespace testing_support {

// A link as a ChannelEngine sees it, on a manual clock: records every transmission and fires
// receipt timeouts when the test moves time on, as the link's receipt checks would.
class FakeChannelOutlet : public RNS::ChannelOutlet {
 public:
  struct Packet {
    RNS::PacketId id;
    RNS::Bytes envelope;
    double sent_at;
    std::optional<double> timeout;
    bool pending = true;  // neither proven nor timed out
  };

  explicit FakeChannelOutlet(double rtt = 0.05, std::size_t mdu = 431) : link_rtt(rtt), link_mdu(mdu) {}

  std::size_t mdu() const override { return link_mdu; }
  double rtt() const override { return link_rtt; }
  bool is_usable() const override { return usable; }
  std::optional<RNS::PacketId> send(RNS::ByteView envelope) override {
    if (!can_send) return std::nullopt;
    packets.push_back(Packet{packets.size() + 1, RNS::Bytes(envelope.begin(), envelope.end()), now, std::nullopt});
    return packets.back().id;
  }
  void arm_timeout(RNS::PacketId packet_id, double seconds) override { packet(packet_id).timeout = seconds; }
  void teardown() override { ++teardowns; }
  void prove(RNS::ByteView packet_hash) override { late_proofs.emplace_back(packet_hash.begin(), packet_hash.end()); }

  Packet& packet(RNS::PacketId packet_id) { return packets.at(packet_id - 1); }
  Packet& last() { return packets.back(); }

  // The peer proved a packet.
  void prove(RNS::ChannelEngine& engine, RNS::PacketId packet_id) {
    packet(packet_id).pending = false;
    engine.packet_delivered(packet_id);
  }
  // Moves the clock on and reports every receipt that expired meanwhile.
  void advance(RNS::ChannelEngine& engine, double seconds) {
    now += seconds;
    for (std::size_t i = 0; i < packets.size(); ++i) {  // retransmissions append while this runs
      Packet& candidate = packets[i];
      if (!candidate.pending || !candidate.timeout || candidate.sent_at + *candidate.timeout > now) continue;
      candidate.pending = false;
      engine.packet_timed_out(candidate.id);
    }
  }

  double link_rtt;
  std::size_t link_mdu;
  bool usable = true;
  bool can_send = true;
  std::vector<RNS::Bytes> late_proofs;  // hashes of received packets proven late
  int teardowns = 0;
  double now = 0.0;
  std::vector<Packet> packets;  // every transmission, in order; id = index + 1
};

}  // namespace testing_support
