#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace meshlark {

// Whether a request with this method (upper case) may be sent twice to the same effect as once
// (RFC 9110 §9.2.2): such a request may go again when a kept connection failed under it.
inline bool is_idempotent(std::string_view method) {
  constexpr std::array<std::string_view, 6> kIdempotent = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
  return std::find(kIdempotent.begin(), kIdempotent.end(), method) != kIdempotent.end();
}

}  // namespace meshlark
