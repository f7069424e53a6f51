// What one question to the shared instance's control socket costs a local program: connect,
// authenticate both ways, one call, one answer. A program behind a shared instance pays this
// for the first-hop timeout of each link it opens and for each identity it recalls.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "rns/instance_control.h"
#include "rns/log.h"
#include "rns/reticulum.h"

namespace {

// A shared instance of its own in a scratch directory, for the whole run.
struct Instance {
  Instance() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = meshlark-bench-"
                                  << getpid() << "\n  enable_transport = Yes\n";
    RNS::Reticulum::Options options;
    options.configdir = dir.string();
    options.make_default = false;
    options.loglevel = RNS::LOG_WARNING;
    stack = std::make_unique<RNS::Reticulum>(options);
  }
  ~Instance() {
    stack.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("meshlark-bench-rpc-" + std::to_string(getpid()));
  std::unique_ptr<RNS::Reticulum> stack;
};

Instance& instance() {
  static Instance running;
  return running;
}

void BM_RpcFirstHopTimeout(benchmark::State& state) {
  const RNS::InstanceControl control(RNS::RpcEndpoint::from_config_dir(instance().dir.string()));
  const RNS::Bytes destination(16, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(control.get_first_hop_timeout(destination));
}
BENCHMARK(BM_RpcFirstHopTimeout)->Unit(benchmark::kMicrosecond);

void BM_RpcInterfaceStats(benchmark::State& state) {
  const RNS::InstanceControl control(RNS::RpcEndpoint::from_config_dir(instance().dir.string()));
  for (auto _ : state) benchmark::DoNotOptimize(control.get_interface_stats());
}
BENCHMARK(BM_RpcInterfaceStats)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
