/*
 * Takes the reference location from RNS_REFERENCE_PATH and accepts it only when RNS/__init__.py is
 * inside. reference_python pairs that directory, as PYTHONPATH, with the interpreter named by
 * RNS_REFERENCE_PYTHON, or /usr/bin/python3 when that is unset.
 */
#include "support/reference.h"

#include <cstdlib>
#include <filesystem>

namespace testing_support {

std::optional<std::filesystem::path> reference_source() {
  const char* path = std::getenv("RNS_REFERENCE_PATH");
  if (path == nullptr || !std::filesystem::exists(std::filesystem::path(path) / "RNS" / "__init__.py")) {
    return std::nullopt;
  }
  return std::filesystem::path(path);
}

std::optional<ReferencePython> reference_python() {
  const auto source = reference_source();
  if (!source) return std::nullopt;
  const char* python = std::getenv("RNS_REFERENCE_PYTHON");
  return ReferencePython{python != nullptr ? python : "/usr/bin/python3", {{"PYTHONPATH", source->string()}}};
}

}  // namespace testing_support
