#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Runs a program (looked up in PATH) with its output discarded and waits for it. Returns its
// exit status, or nothing when it could not start, died by a signal, or outlived the limit (it
// is then killed by its pid).
std::optional<int> run_process(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
