#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// The reference implementation for interop tests: RNS_REFERENCE_PATH names a directory holding
// its RNS package. Interop tests skip when it is not set (CI never has it).
struct ReferencePython {
  std::string python;
  std::map<std::string, std::string> environment;
};
std::optional<ReferencePython> reference_python();
// The directory holding the reference's RNS package, when RNS_REFERENCE_PATH names one.
std::optional<std::filesystem::path> reference_source();

}  // namespace testing_support
