#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rns/interfaces/memory_interface.h"
#include "rns/reticulum.h"
#include "support/temp_dir.h"

namespace testing_support {

// A stack in its own temporary config directory, with no interfaces, no shared instance and
// not the process default: tests join such stacks by hand. A transport stack relays for others.
struct TestStack {
  explicit TestStack(bool transport = false);
  TempDir dir;
  std::unique_ptr<RNS::Reticulum> reticulum;
  RNS::Reticulum& operator*() { return *reticulum; }
  RNS::Reticulum* operator->() { return reticulum.get(); }
};

// An in-memory link shaped like a slow radio link: frames take their air time at `bitrate`
// (each direction on its own, or both in turns when `half_duplex`), arrive `latency` after they
// left, and a share `loss` of them is lost whole. Both stacks see the bitrate, so their timeouts
// and link MTU follow it.
struct SlowLink {
  std::uint64_t bitrate;
  std::chrono::milliseconds latency{0};
  double loss = 0;
  bool half_duplex = false;
  std::uint32_t seed = 1;
};
RNS::MemoryLinkOptions shaped(const SlowLink& link);

// Builds the interfaces an `[interfaces]` config text lists, with the stack's own code for config
// files, and adds them to the stack. Returns them so a test can read bound ports.
std::vector<std::shared_ptr<RNS::Interface>> add_config_interfaces(RNS::Reticulum& stack,
                                                                   std::string_view interfaces_section);

// Polls a condition on the stack's core thread (where interface state lives) until it holds or
// the time runs out; returns whether it held.
bool wait_on_core(RNS::Reticulum& stack, const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
