// Config files: the parser, typed access to every value and the Reticulum model must either
// succeed or throw ConfigError, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rns/config.h"
#include "rns/reticulum_config.h"

namespace {

void read_everything(const RNS::ConfigSection& section) {
  for (const auto& key : section.keys()) {
    auto attempt = [&](auto read) {
      try {
        read();
      } catch (const RNS::ConfigError&) {
      }
    };
    attempt([&] { section.as_list(key); });
    attempt([&] { section.as_bool(key); });
    attempt([&] { section.as_int(key); });
    attempt([&] { section.as_float(key); });
  }
  for (const auto* child : section.sections()) read_everything(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto config = RNS::Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    read_everything(config.root());
    RNS::ReticulumConfig model(std::move(config));
    model.resolve_loglevel();
    model.interfaces();
  } catch (const RNS::ConfigError&) {
  }
  return 0;
}
