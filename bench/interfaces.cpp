// Per-packet costs the new interfaces add: access codes on and off the wire (dominated by one
// Ed25519 signature each way), and the AutoInterface's duplicate window.
#include <benchmark/benchmark.h>

#include <random>

#include "interfaces/auto_peering.h"
#include "interfaces/ifac.h"
#include "rns/interfaces/interface.h"

namespace {

RNS::Bytes random_packet(std::size_t size) {
  std::mt19937 generator(11);
  RNS::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  out[0] &= 0x7F;
  return out;
}

void BM_IfacApply(benchmark::State& state) {
  const RNS::Ifac ifac("benchnet", "secret", RNS::Interface::DEFAULT_IFAC_SIZE);
  const RNS::Bytes packet = random_packet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ifac.apply(packet));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IfacApply)->Arg(100)->Arg(500)->Arg(8192);

void BM_IfacStrip(benchmark::State& state) {
  const RNS::Ifac ifac("benchnet", "secret", RNS::Interface::DEFAULT_IFAC_SIZE);
  const RNS::Bytes wire = ifac.apply(random_packet(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ifac.strip(wire));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IfacStrip)->Arg(100)->Arg(500)->Arg(8192);

// A full window of distinct datagrams, each new one checked against it.
void BM_DuplicateWindowMiss(benchmark::State& state) {
  RNS::DuplicateWindow window;
  RNS::Bytes datagram = random_packet(500);
  double now = 0;
  for (auto _ : state) {
    ++datagram[1];
    ++datagram[2];
    benchmark::DoNotOptimize(window.seen(datagram, now));
    now += 0.001;
  }
}
BENCHMARK(BM_DuplicateWindowMiss);

}  // namespace

BENCHMARK_MAIN();
