#include "channel/compressibility.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace RNS {

namespace {

constexpr unsigned QUAD_TABLE_BITS = 12;

std::uint32_t load_quad(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

double Compressibility::entropy_bits_per_byte(ByteView data) {
  if (data.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (std::uint8_t byte : data) ++counts[byte];
  const double size = static_cast<double>(data.size());
  double nats = 0.0;
  std::size_t symbols = 0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / size;
    nats -= p * std::log(p);
    ++symbols;
  }
  nats += static_cast<double>(symbols - 1) / (2.0 * size);  // Miller-Madow bias correction
  return nats / std::log(2.0);
}

std::size_t Compressibility::repeated_quads(ByteView data) {
  if (data.size() < sizeof(std::uint32_t)) return 0;
  std::array<std::uint32_t, 1u << QUAD_TABLE_BITS> last_seen{};  // position + 1; 0 = empty
  std::size_t repeats = 0;
  const std::size_t end = data.size() - sizeof(std::uint32_t) + 1;
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint32_t quad = load_quad(data.data() + i);
    const std::uint32_t slot = (quad * 2654435761u) >> (32 - QUAD_TABLE_BITS);
    const std::uint32_t seen = last_seen[slot];
    if (seen != 0 && load_quad(data.data() + seen - 1) == quad) ++repeats;
    last_seen[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return repeats;
}

bool Compressibility::looks_incompressible(ByteView data) {
  if (data.size() < PROBE_MIN_SIZE) return false;
  if (repeated_quads(data) * MAX_REPEAT_FRACTION >= data.size()) return false;
  return entropy_bits_per_byte(data) >= INCOMPRESSIBLE_ENTROPY;
}

}  // namespace RNS
