/*
 * Provides test helpers around RNS::Reticulum. TestStack builds an isolated stack from explicit
 * options, and shaped turns a SlowLink into memory-link options. The other two helpers reach the
 * stack's core loop through HandleAccess and run work there with loop.call, so interface state is
 * read and built only on that thread.
 */
#include "support/stacks.h"

#include <cstdlib>
#include <thread>

#include "core/stack.h"
#include "handle_access.h"
#include "interfaces/stack_interfaces.h"
#include "rns/config.h"
#include "rns/log.h"
#include "rns/reticulum_config.h"

namespace testing_support {

TestStack::TestStack(bool transport) {
  RNS::Reticulum::Options options;
  // dir is declared before reticulum, so it is destroyed after the stack that uses it as its
  // config directory.
  options.configdir = dir.str();
  options.use_config_interfaces = false;
  options.share_instance = false;
  options.enable_transport = transport;
  options.make_default = false;
  // An integer in RNS_TEST_LOGLEVEL overrides the warning level. atoi gives 0 for text that is not
  // a number.
  options.loglevel = std::getenv("RNS_TEST_LOGLEVEL") ? std::atoi(std::getenv("RNS_TEST_LOGLEVEL")) : RNS::LOG_WARNING;
  reticulum = std::make_unique<RNS::Reticulum>(options);
}

RNS::MemoryLinkOptions shaped(const SlowLink& link) {
  RNS::MemoryLinkOptions options;
  options.name = "Slow";
  options.bitrate = link.bitrate;
  options.air = RNS::AirShape{.half_duplex = link.half_duplex};
  options.faults.delay = link.latency;
  options.faults.drop = link.loss;
  options.faults.seed = link.seed;
  return options;
}

std::vector<std::shared_ptr<RNS::Interface>> add_config_interfaces(RNS::Reticulum& stack,
                                                                   std::string_view interfaces_section) {
  RNS::ReticulumConfig config(RNS::Config::parse(interfaces_section));
  auto& loop = RNS::HandleAccess::stack(stack)->loop;
  // The interfaces are built on the core thread with the loop's context. Adding them to the stack
  // then happens from the calling thread.
  auto interfaces = loop.call([&] { return RNS::interfaces_from_config(config, loop.context()); });
  for (const auto& interface : interfaces) stack.add_interface(interface);
  return interfaces;
}

bool wait_on_core(RNS::Reticulum& stack, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition runs on the core thread and is tried at least once, even with a zero limit.
    // Tries are 10 ms apart.
    if (RNS::HandleAccess::stack(stack)->loop.call(condition)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
