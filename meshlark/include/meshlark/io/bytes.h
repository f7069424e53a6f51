#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meshlark {

// The code base's one byte-string type (the same type as RNS::Bytes) and its views: what the
// pipe and the message streams take without copying, and what readinto fills.
using Bytes = std::vector<std::uint8_t>;
using ReadableBuffer = std::span<const std::uint8_t>;
using WriteableBuffer = std::span<std::uint8_t>;

inline ReadableBuffer as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes to_bytes(std::string_view text) {
  const auto view = as_bytes(text);
  return {view.begin(), view.end()};
}
inline std::string_view as_text(ReadableBuffer data) noexcept {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace meshlark
