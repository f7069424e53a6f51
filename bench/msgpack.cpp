// MessagePack on the stack's paths: link requests and responses per packet, the known
// destinations table when it is loaded or saved.

#include <benchmark/benchmark.h>

#include "rns/msgpack.h"

namespace {

using RNS::Bytes;
using RNS::MsgpackValue;

MsgpackValue link_request() {
  return MsgpackValue::Array{1700001100.0, Bytes(16, 0x21), Bytes(400, 0x72)};
}

// destination hash -> [time, packet hash, public key, app data, last used]
MsgpackValue known_destinations(std::size_t count) {
  MsgpackValue::Map map;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes hash(16);
    for (std::size_t k = 0; k < 8; ++k) hash[k] = static_cast<std::uint8_t>(i >> (8 * k));
    map.emplace_back(hash, MsgpackValue::Array{1700000000.5, Bytes(32, 1), Bytes(64, 2), Bytes(20, 3), 0});
  }
  return map;
}

void PackLinkRequest(benchmark::State& state) {
  const MsgpackValue value = link_request();
  for (auto _ : state) benchmark::DoNotOptimize(RNS::pack(value));
}
BENCHMARK(PackLinkRequest);

void UnpackLinkRequest(benchmark::State& state) {
  const Bytes packed = RNS::pack(link_request());
  for (auto _ : state) benchmark::DoNotOptimize(RNS::unpack(packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(UnpackLinkRequest);

void UnpackKnownDestinations(benchmark::State& state) {
  const Bytes packed = RNS::pack(known_destinations(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(RNS::unpack(packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(UnpackKnownDestinations)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
