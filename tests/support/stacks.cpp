#include "support/stacks.h"

#include <cstdlib>

#include "rns/log.h"

namespace testing_support {

TestStack::TestStack() {
  RNS::Reticulum::Options options;
  options.configdir = dir.str();
  options.use_config_interfaces = false;
  options.share_instance = false;
  options.make_default = false;
  options.loglevel = std::getenv("RNS_TEST_LOGLEVEL") ? std::atoi(std::getenv("RNS_TEST_LOGLEVEL")) : RNS::LOG_WARNING;
  reticulum = std::make_unique<RNS::Reticulum>(options);
}

}  // namespace testing_support
