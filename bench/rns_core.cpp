// Throughput of the stack's pure core, to compare with the reference implementation
// (bench/reference/rns_core_reference.py measures the same three operations there).
#include <benchmark/benchmark.h>

#include "rns/announce.h"
#include "rns/crypto/random.h"
#include "rns/crypto/token.h"
#include "rns/destination_names.h"
#include "rns/identity.h"
#include "rns/packet.h"

namespace {

// Unpacking a received announce and validating it, as transport does for each one heard.
void BM_AnnounceValidate(benchmark::State& state) {
  RNS::Identity identity;
  RNS::Bytes name = RNS::name_hash("bench", {"announce"});
  RNS::Bytes destination = RNS::destination_hash(identity, "bench", {"announce"});
  RNS::Bytes app_data = RNS::to_bytes("benchmark app data");
  RNS::Bytes raw = RNS::Announce::build_packet(identity, destination, name, RNS::Announce::make_random_hash(),
                                               std::nullopt, RNS::ByteView(app_data))
                       .pack();
  for (auto _ : state) {
    auto packet = RNS::Packet::unpack(raw);
    auto result = RNS::Announce::validate(*packet);
    if (!result.valid()) state.SkipWithError("announce did not validate");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceValidate);

// Packing a 100-byte DATA packet to a PLAIN destination and unpacking it again, each side
// hashing the packet as the reference's pack() and unpack() do.
void BM_PacketPackUnpack(benchmark::State& state) {
  RNS::Packet packet;
  packet.destination_type = RNS::DestinationType::PLAIN;
  packet.destination_hash = RNS::destination_hash(std::nullopt, "bench", {"packets"});
  packet.data = RNS::Cryptography::random_bytes(100);
  for (auto _ : state) {
    RNS::Bytes raw = packet.pack();
    benchmark::DoNotOptimize(packet.get_hash());
    auto parsed = RNS::Packet::unpack(raw);
    benchmark::DoNotOptimize(parsed->get_hash());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPackUnpack);

// The same without hashing: ours hashes only when asked, the reference on every pack and unpack.
void BM_PacketPackUnpackWithoutHash(benchmark::State& state) {
  RNS::Packet packet;
  packet.destination_type = RNS::DestinationType::PLAIN;
  packet.destination_hash = RNS::destination_hash(std::nullopt, "bench", {"packets"});
  packet.data = RNS::Cryptography::random_bytes(100);
  for (auto _ : state) {
    auto parsed = RNS::Packet::unpack(packet.pack());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPackUnpackWithoutHash);

// Encrypting and decrypting a 500-byte plaintext with a link-style 64-byte key.
void BM_TokenRoundTrip500(benchmark::State& state) {
  RNS::Cryptography::Token token(RNS::Cryptography::random_bytes(64));
  RNS::Bytes plaintext = RNS::Cryptography::random_bytes(500);
  for (auto _ : state) {
    auto decrypted = token.decrypt(token.encrypt(plaintext));
    benchmark::DoNotOptimize(decrypted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRoundTrip500);

}  // namespace

BENCHMARK_MAIN();
