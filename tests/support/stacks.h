#pragma once

#include <memory>
#include <string>

#include "rns/interfaces/memory_interface.h"
#include "rns/reticulum.h"
#include "support/temp_dir.h"

namespace testing_support {

// A stack in its own temporary config directory, with no interfaces, no shared instance and
// not the process default: tests join such stacks by hand.
struct TestStack {
  TestStack();
  TempDir dir;
  std::unique_ptr<RNS::Reticulum> reticulum;
  RNS::Reticulum& operator*() { return *reticulum; }
  RNS::Reticulum* operator->() { return reticulum.get(); }
};

}  // namespace testing_support
