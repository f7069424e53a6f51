#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/http/url.h"

namespace meshlark {

// One request's access line: as it arrived ("<link> GET /path?query"), then with its answer's
// figures: status, bytes written for the answer (head and body) and seconds since it arrived.
class AccessLine {
 public:
  // `bytes_before`: what the link's writer had taken before the answer.
  AccessLine(std::string_view link_text, std::string_view method, const std::optional<URL>& url,
             std::size_t bytes_before);

  [[nodiscard]] const std::string& arrived() const noexcept { return _arrived; }
  // `bytes_after`: what the link's writer had taken once the answer was written.
  [[nodiscard]] std::string answered(int status, std::size_t bytes_after) const;

 private:
  std::string _arrived;
  std::size_t _bytes_before;
  std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

}  // namespace meshlark
