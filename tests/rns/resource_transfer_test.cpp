// The resource transfer's two ends without a network: wire codecs against the reference's
// vectors, bad advertisements, and whole transfers between an OutgoingResource and an
// IncomingResource over a simulated link (bit rate, latency, lost or damaged packets) on a
// simulated clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <queue>

#include "resource/incoming_resource.h"
#include "resource/outgoing_resource.h"
#include "rns/crypto/random.h"
#include "rns/crypto/token.h"
#include "rns/msgpack.h"
#include "support/vectors.h"

using namespace RNS;
using namespace RNS::resource;
using testing_support::hex_field;

namespace {

// Keeps only the first min(parts, HASHMAP_MAX_LEN) map hashes, the part an advertisement carries.
// For example, parts = 3 keeps 3 * MAPHASH_LEN bytes. The given hashmap must be at least that
// long.
Bytes first_map_hashes(const Bytes& hashmap, std::size_t parts) {
  const std::size_t length = std::min(parts, HASHMAP_MAX_LEN) * MAPHASH_LEN;
  return Bytes(hashmap.begin(), hashmap.begin() + static_cast<std::ptrdiff_t>(length));
}

// Packing must reproduce the reference's bytes exactly. Unpacking those bytes and packing again
// must give the same bytes and the same hashmap.
TEST(ResourceWire, AdvertisementsPackAndUnpackAsTheReference) {
  for (const auto& c : testing_support::cases_of_kind("resource.json", "advertisement")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Advertisement adv;
    adv.transfer_size = c["transfer_size"];
    adv.data_size = c["data_size"];
    adv.parts = c["parts"];
    adv.hash = hex_field(c, "hash_hex");
    adv.random_hash = hex_field(c, "random_hash_hex");
    adv.original_hash = hex_field(c, "original_hash_hex");
    // A null request id in the vector leaves the field unset, and the round trip must keep it
    // unset.
    if (!c["request_id_hex"].is_null()) adv.request_id = hex_field(c, "request_id_hex");
    adv.flags = c["flags"];
    adv.hashmap = first_map_hashes(hex_field(c, "hashmap_hex"), adv.parts);
    EXPECT_EQ(adv.pack(), hex_field(c, "packed_hex"));
    Advertisement back = Advertisement::unpack(hex_field(c, "packed_hex"));
    EXPECT_EQ(back.pack(), hex_field(c, "packed_hex"));
    EXPECT_EQ(back.request_id.has_value(), adv.request_id.has_value());
    EXPECT_EQ(back.hashmap, adv.hashmap);
  }
  for (const auto& c : testing_support::cases_of_kind("resource.json", "hashmap_update")) {
    HashmapUpdate update{hex_field(c, "resource_hash_hex"), c["segment"], hex_field(c, "hashmap_hex")};
    EXPECT_EQ(pack_hashmap_update(update), hex_field(c, "packed_hex"));
    auto parsed = parse_hashmap_update(hex_field(c, "packed_hex"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->segment, update.segment);
    EXPECT_EQ(parsed->hashmap, update.hashmap);
  }
}

TEST(ResourceWire, BadAdvertisementsAreErrors) {
  Advertisement good = Advertisement::unpack(hex_field(testing_support::case_named("resource.json", "advertisement three parts"), "packed_hex"));
  const Bytes packed = good.pack();
  // Copies the good advertisement's map and replaces the value under one key, so each case breaks
  // exactly one field and leaves the rest valid.
  auto with = [&](const char* key, MsgpackValue value) {
    auto map = unpack(good.pack());
    for (auto& [k, v] : map.as_map()) {
      if (k == MsgpackValue(key)) v = value;
    }
    return pack(map);
  };
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"not a map", pack(MsgpackValue(MsgpackValue::Array{}))},
      {"truncated", Bytes(packed.begin(), packed.end() - 3)},
      {"hash too short", with("h", Bytes(31, 1))},
      {"random hash too long", with("r", Bytes(5, 1))},
      {"size as text", with("t", "many")},
      {"hashmap not whole map hashes", with("m", Bytes(7, 1))},
      {"hashmap longer than a slice", with("m", Bytes((HASHMAP_MAX_LEN + 1) * MAPHASH_LEN, 1))},
      {"transfer past three segments", with("t", 3 * MAX_EFFICIENT_SIZE + 1)},
      {"segment index zero", with("i", 0)},
      {"flags past a byte", with("f", 256)},
  };
  // Every malformed input must surface as AdvertisementError specifically, not as a decoding or
  // range exception.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Advertisement::unpack(bytes), AdvertisementError);
  }
}

TEST(ResourceWire, ReceiverRefusesWhatItCannotTake) {
  Advertisement good = Advertisement::unpack(hex_field(testing_support::case_named("resource.json", "advertisement three parts"), "packed_hex"));
  // The good three-part advertisement fits these options, including the 2000-byte data limit. Each
  // case below changes one thing so that it no longer fits.
  IncomingResource::Options options{.part_size = 464, .link_rtt = 0.1, .max_data_size = 2000};
  EXPECT_NO_THROW(IncomingResource(good, options));
  const std::vector<std::pair<const char*, std::function<void(Advertisement&, IncomingResource::Options&)>>> cases{
      {"larger than accepted", [](Advertisement& a, auto&) { a.data_size = 2001; }},
      {"transfer larger than its data allows", [](Advertisement& a, auto&) { a.transfer_size = 5000; a.parts = 11; }},
      {"part count off", [](Advertisement& a, auto&) { a.parts = 4; }},
      {"split", [](Advertisement& a, auto&) { a.flags |= FLAG_SPLIT; a.total_segments = 2; }},
      {"unencrypted", [](Advertisement& a, auto&) { a.flags &= ~FLAG_ENCRYPTED; }},
      {"no hashmap", [](Advertisement& a, auto&) { a.hashmap.clear(); }},
  };
  // Each case works on copies, so one change never leaks into the next case.
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Advertisement adv = good;
    auto opts = options;
    change(adv, opts);
    EXPECT_THROW(IncomingResource(adv, opts), AdvertisementError);
  }
}

// ---------------------------------------------------------------------------------------------
// Whole transfers on a simulated link

struct Direction {
  // One direction of the simulated line. Frames go out one after another: busy_until is when the
  // line frees up, and every frame also takes a fixed latency to arrive.
  double bitrate = 1e9;  // bits per second
  double latency = 0.001;
  double busy_until = 0;
  double idle = 0;  // time the line stood idle between parts, once parts flowed
  double last_part_end = -1;
  // When a frame of this size sent now arrives.
  double carry(double now, std::size_t bytes, bool part) {
    const double start = std::max(now, busy_until);
    // Idle time counts only the gaps before a part that begins after the previous part ended; the
    // gap before the first part is not counted.
    if (part && last_part_end >= 0 && start > last_part_end) idle += start - last_part_end;
    busy_until = start + static_cast<double>(bytes) * 8 / bitrate;
    if (part) last_part_end = busy_until;
    return busy_until + latency;
  }
};

// Defaults: 464-byte parts, 1 Gbit/s, 1 ms latency, and nothing lost or damaged.
struct Scenario {
  const char* name;
  std::size_t size;
  bool text = false;
  std::size_t part_size = 464;
  double bitrate = 1e9;
  double latency = 0.001;
  // Whether the n-th packet of a context (counted from 0) is lost on its way.
  std::function<bool(std::uint8_t context, int n)> lost = [](std::uint8_t, int) { return false; };
  // Flips the first byte of the third part to reach the receiver, so that part fails its check.
  bool damage_third_part = false;
};

struct Outcome {
  bool complete = false;
  Bytes received;
  std::size_t parts = 0;
  std::size_t parts_sent = 0;
  std::size_t requests = 0;
  double forward_idle = 0;
  // Time one full part and its header occupy the line; the slow-link test compares idle time
  // against it.
  double part_time = 0;
  bool compressed = false;
  double finished_at = 0;
  Status sender_status = Status::NONE;
  Status receiver_status = Status::NONE;
};

Bytes sample(std::size_t size, bool text) {
  if (!text) return Cryptography::random_bytes(size);
  const std::string line = "GET /index.html HTTP/1.1 200 OK content-type: text/html; charset=utf-8\n";
  Bytes out;
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(line[out.size() % line.size()]));
  return out;
}

// Counts RESOURCE, CACHE_REQUEST and RESOURCE_PRF payloads at their plain size, and any other
// context at the size of a Token over its payload, plus the minimum header. It only affects
// simulated timing.
std::size_t wire_size(const ResourcePacket& packet) {
  const bool clear = packet.context == Packet::RESOURCE || packet.context == Packet::CACHE_REQUEST ||
                     packet.context == Packet::RESOURCE_PRF;
  return Packet::HEADER_MINSIZE + (clear ? packet.payload.size() : Cryptography::Token::token_length(packet.payload.size()));
}

// A discrete-event simulation. Events sit in a multimap keyed by arrival time and run in time
// order; events with the same time run in the order they were added. The run stops when both ends
// have concluded, no events remain, or simulated time reaches 3600 s.
Outcome run(const Scenario& s) {
  // Both ends use this one token, so whatever the receiver decrypts is what the sender encrypted.
  Cryptography::Token token(Bytes(64, 7));
  const Bytes link_id(16, 3);
  const Bytes data = sample(s.size, s.text);
  OutgoingResource sender(data, {.link_id = link_id, .part_size = s.part_size, .link_rtt = 2 * s.latency}, [&](ByteView p) { return token.encrypt(p); });
  std::optional<IncomingResource> receiver;
  Bytes kept_proof;
  Direction forward{s.bitrate, s.latency}, backward{s.bitrate, s.latency};
  Outcome outcome;
  outcome.parts = sender.part_count();
  outcome.part_time = static_cast<double>(s.part_size + Packet::HEADER_MINSIZE) * 8 / s.bitrate;
  outcome.compressed = sender.compressed();

  std::multimap<double, std::function<void()>> events;
  std::map<std::uint8_t, int> counts;
  int parts_seen = 0;
  double now = 0;
  std::function<void(const ResourcePackets&, bool)> transmit;
  auto to_receiver = [&](const ResourcePacket& packet) {
    const double now_here = now;
    if (packet.context == Packet::RESOURCE_ADV) {
      // The receiver is created from the first advertisement that arrives and then sends its first
      // requests; later copies of the advertisement are ignored.
      if (!receiver) {
        receiver.emplace(Advertisement::unpack(packet.payload),
                         IncomingResource::Options{.part_size = s.part_size, .link_rtt = 2 * s.latency});
        transmit(receiver->start(now_here), false);
      }
      return;
    }
    // Any packet that arrives before an advertisement has nothing to go to, so it is dropped.
    if (!receiver) return;
    if (packet.context == Packet::RESOURCE) {
      Bytes part = packet.payload;
      if (s.damage_third_part && parts_seen++ == 2) part[0] ^= 0xFF;
      transmit(receiver->on_part(part, now_here), false);
    } else if (packet.context == Packet::RESOURCE_HMU) {
      transmit(receiver->on_hashmap_update(*parse_hashmap_update(packet.payload), now_here), false);
    } else if (packet.context == Packet::CACHE_REQUEST && !kept_proof.empty()) {
      transmit({ResourcePacket{Packet::RESOURCE_PRF, kept_proof}}, false);
    } else if (packet.context == Packet::RESOURCE_ICL) {
      receiver->on_cancelled();
    }
    // Checked after every packet. When assembly yields a proof, the proof is kept so that later
    // cache requests can be answered.
    if (receiver->ready_to_assemble()) {
      auto out = receiver->assemble([&](ByteView t) { return token.decrypt(t); });
      if (!out.empty() && out[0].context == Packet::RESOURCE_PRF) kept_proof = out[0].payload;
      transmit(out, false);
    }
  };
  auto to_sender = [&](const ResourcePacket& packet) {
    if (packet.context == Packet::RESOURCE_REQ) {
      ++outcome.requests;
      transmit(sender.on_request(*parse_request(packet.payload), now), true);
    } else if (packet.context == Packet::RESOURCE_PRF) {
      sender.on_proof(packet.payload);
    } else if (packet.context == Packet::RESOURCE_RCL) {
      sender.on_rejected();
    }
  };
  // Each pending deadline gets its own event, and each such event polls both ends. It is called
  // again after every event, so new deadlines are picked up as they appear.
  std::function<void()> schedule_polls = [&] {
    for (auto deadline : {sender.next_deadline(), receiver ? receiver->next_deadline() : std::nullopt}) {
      if (!deadline) continue;
      events.emplace(*deadline, [&] {
        transmit(sender.poll(now), true);
        if (receiver) transmit(receiver->poll(now), false);
      });
    }
  };
  // Parts are counted as sent and take up line time before the loss check, so a lost part still
  // costs time and a resent part counts twice. The loss counter for each context advances in send
  // order, including resends.
  transmit = [&](const ResourcePackets& packets, bool from_sender) {
    for (const auto& packet : packets) {
      if (from_sender && packet.context == Packet::RESOURCE) ++outcome.parts_sent;
      Direction& line = from_sender ? forward : backward;
      const double arrival = line.carry(now, wire_size(packet), packet.context == Packet::RESOURCE);
      if (s.lost(packet.context, counts[packet.context]++)) continue;
      // The packet is copied into the event, because the batch it came from is gone by the time
      // the event runs.
      events.emplace(arrival, [&, packet, from_sender] { from_sender ? to_receiver(packet) : to_sender(packet); });
    }
  };
  transmit(sender.advertise(0), true);
  schedule_polls();
  while (!events.empty() && now < 3600 && !(sender.concluded() && (!receiver || receiver->concluded()))) {
    auto next = events.begin();
    now = next->first;
    auto action = std::move(next->second);
    events.erase(next);
    action();
    schedule_polls();
  }
  // Complete only if both ends reach COMPLETE; only then must the received data equal what was
  // sent.
  outcome.complete = sender.status() == Status::COMPLETE && receiver && receiver->status() == Status::COMPLETE;
  if (receiver) outcome.received = receiver->data();
  outcome.forward_idle = forward.idle;
  if (outcome.complete) {
    EXPECT_EQ(outcome.received, data);
  }
  outcome.sender_status = sender.status();
  outcome.finished_at = now;
  if (receiver) outcome.receiver_status = receiver->status();
  return outcome;
}

TEST(ResourceTransfer, ArrivesWholeAndProven) {
  const std::vector<Scenario> scenarios{
      {.name = "one byte", .size = 1},
      {.name = "several parts", .size = 5000},
      {.name = "past one hashmap slice", .size = 60000},
      {.name = "small parts, many hashmap slices", .size = 9000, .part_size = 20},
      {.name = "text is compressed", .size = 20000, .text = true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Outcome o = run(s);
    EXPECT_TRUE(o.complete);
    // On a lossless link every part goes out exactly once, so parts_sent must equal parts.
    EXPECT_EQ(o.parts_sent, o.parts) << "no part sent twice on a clean link";
  }
  // Repeating text must be sent compressed, and random data of the same size must not be.
  EXPECT_TRUE(run({.name = "", .size = 20000, .text = true}).compressed);
  EXPECT_FALSE(run({.name = "", .size = 20000}).compressed);
}

// On a slow link the receiver asks for the next parts while the last ones are still coming, so
// the sender's line never stands idle between parts (the reference's receiver waits a round trip
// per window there).
TEST(ResourceTransfer, SlowLinkKeepsTheLineBusy) {
  // At 1200 bit/s with 0.5 s latency, a gap of even one part time between parts fails the check.
  Outcome o = run({.name = "1200 bit/s", .size = 10240, .bitrate = 1200, .latency = 0.5});
  ASSERT_TRUE(o.complete);
  EXPECT_EQ(o.parts_sent, o.parts);
  EXPECT_LT(o.forward_idle, o.part_time) << "the sender waited for requests";
}

TEST(ResourceTransfer, RecoversFromLostAndDamagedPackets) {
  // Loss rules count packets of each context from 0 in send order. For example, n % 10 == 3 drops
  // the 4th, 14th, 24th and so on part sent, resends included.
  const std::vector<Scenario> scenarios{
      {.name = "every tenth part lost", .size = 30000, .bitrate = 9600, .latency = 0.25,
       .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE && n % 10 == 3; }},
      {.name = "last part lost", .size = 4000, .bitrate = 9600, .latency = 0.25,
       .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE && n == 8; }},
      {.name = "first request lost", .size = 4000, .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE_REQ && n == 0; }},
      {.name = "advertisement lost", .size = 4000, .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE_ADV && n == 0; }},
      {.name = "hashmap update lost", .size = 60000, .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE_HMU && n == 0; }},
      {.name = "proof lost", .size = 4000, .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE_PRF && n == 0; }},
      {.name = "part damaged", .size = 4000, .damage_third_part = true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Outcome o = run(s);
    EXPECT_TRUE(o.complete);
    // Allows about one part in five extra, plus 2. For example, 70 parts allow at most 70 + 14 + 2
    // = 86 parts sent, far fewer than resending whole windows would need.
    EXPECT_LE(o.parts_sent, o.parts + o.parts / 5 + 2) << "lost parts are asked for again, not whole windows";
  }
}

TEST(ResourceTransfer, EndsWhenThePeerIsGone) {
  // Every advertisement is lost, so no receiver ever exists and the sender must give up on its
  // own.
  Outcome silent = run({.name = "receiver never answers", .size = 4000, .lost = [](std::uint8_t c, int) { return c == Packet::RESOURCE_ADV; }});
  EXPECT_EQ(silent.sender_status, Status::FAILED);
  // Every part from the third on is lost, resends included, so the receiver stalls, fails, and
  // sends the cancel that the sender records as REJECTED.
  Outcome stalled = run({.name = "sender stops", .size = 4000, .lost = [](std::uint8_t c, int n) { return c == Packet::RESOURCE && n >= 2; }});
  EXPECT_EQ(stalled.receiver_status, Status::FAILED);
  EXPECT_EQ(stalled.sender_status, Status::REJECTED) << "the receiver's cancel reaches the sender";
}

TEST(ResourceTransfer, DataThatDoesNotCheckOutIsCorrupt) {
  // The two ends use different keys, so the assembled data cannot check out against the advertised
  // hash.
  Cryptography::Token sender_key(Bytes(64, 7)), receiver_key(Bytes(64, 8));
  OutgoingResource sender(Bytes(3000, 5), {.link_id = Bytes(16, 1), .part_size = 464, .link_rtt = 0.01},
                          [&](ByteView p) { return sender_key.encrypt(p); });
  // The receiver is built straight from the sender's advertisement, with no simulated line and
  // every call at time 0.
  IncomingResource receiver(sender.advertisement(), {.part_size = 464, .link_rtt = 0.01});
  (void)sender.advertise(0);
  ResourcePackets requests = receiver.start(0);
  // Sends each request to the sender and each part back to the receiver until the receiver asks
  // for nothing more.
  while (!requests.empty()) {
    ResourcePackets next;
    for (const auto& request : requests) {
      for (const auto& part : sender.on_request(*parse_request(request.payload), 0)) {
        auto more = receiver.on_part(part.payload, 0);
        next.insert(next.end(), more.begin(), more.end());
      }
    }
    requests = next;
  }
  ASSERT_TRUE(receiver.ready_to_assemble());
  auto out = receiver.assemble([&](ByteView t) { return receiver_key.decrypt(t); });
  EXPECT_EQ(receiver.status(), Status::CORRUPT);
  ASSERT_EQ(out.size(), 1u);
  // A corrupt transfer answers with a single rejection and no proof.
  EXPECT_EQ(out[0].context, Packet::RESOURCE_RCL);
  // Data one byte over MAX_EFFICIENT_SIZE is refused at construction, whatever the encryption
  // function; here it just copies the bytes.
  EXPECT_THROW(OutgoingResource(Bytes(MAX_EFFICIENT_SIZE + 1), {.part_size = 464}, [](ByteView p) { return Bytes(p.begin(), p.end()); }),
               InvalidArgumentError);
}

}  // namespace
