#include "channel/compressibility.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace RNS {

namespace {

constexpr unsigned QUAD_TABLE_BITS = 12;
// Every position enters the table, every 4th is looked up: a repeat at any distance is still
// seen, for a quarter of the lookups.
constexpr std::size_t LOOKUP_STRIDE = 4;

std::uint32_t load_quad(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::uint32_t quad_slot(std::uint32_t quad) { return (quad * 2654435761u) >> (32 - QUAD_TABLE_BITS); }

}  // namespace

double Compressibility::entropy_bits_per_byte(ByteView data) {
  if (data.size() < 2) return 0.0;
  // Four counters per byte value, so that runs of one value do not stall on one counter.
  std::array<std::array<std::uint32_t, 256>, 4> lanes{};
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++lanes[0][data[i]];
    ++lanes[1][data[i + 1]];
    ++lanes[2][data[i + 2]];
    ++lanes[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++lanes[0][data[i]];
  double pairs = 0.0;  // ordered pairs of equal bytes
  for (std::size_t value = 0; value < 256; ++value) {
    const double count = lanes[0][value] + lanes[1][value] + lanes[2][value] + lanes[3][value];
    pairs += count * (count - 1.0);
  }
  if (pairs == 0.0) return 8.0;
  const double size = static_cast<double>(data.size());
  return std::min(8.0, -std::log2(pairs / (size * (size - 1.0))));
}

double Compressibility::repeat_fraction(ByteView data) {
  static_assert(LOOKUP_STRIDE == 4);
  if (data.size() < LOOKUP_STRIDE + sizeof(std::uint32_t)) return 0.0;
  std::array<std::uint32_t, 1u << QUAD_TABLE_BITS> last_seen{};  // position + 1; 0 = empty
  const std::uint8_t* bytes = data.data();
  const auto remember = [&](std::size_t at) { last_seen[quad_slot(load_quad(bytes + at))] = static_cast<std::uint32_t>(at + 1); };
  std::size_t lookups = 0;
  std::size_t repeats = 0;
  const std::size_t end = data.size() - sizeof(std::uint32_t) + 1;
  std::size_t i = 0;
  for (; i + LOOKUP_STRIDE <= end; i += LOOKUP_STRIDE) {
    const std::uint32_t quad = load_quad(bytes + i);
    std::uint32_t& slot = last_seen[quad_slot(quad)];
    // Without branches: on fresh data their outcome is a coin toss, and mispredictions would
    // double the cost. An empty slot compares the first quad and is masked out.
    const std::uint32_t filled = slot != 0;
    const std::uint32_t seen_at = (slot - 1) & (0u - filled);
    repeats += filled & static_cast<std::uint32_t>(load_quad(bytes + seen_at) == quad);
    slot = static_cast<std::uint32_t>(i + 1);
    remember(i + 1);
    remember(i + 2);
    remember(i + 3);
    ++lookups;
  }
  return static_cast<double>(repeats) / static_cast<double>(lookups);
}

bool Compressibility::looks_incompressible(ByteView data) {
  if (data.size() < PROBE_MIN_SIZE) return false;
  if (entropy_bits_per_byte(data) < INCOMPRESSIBLE_ENTROPY) return false;
  return repeat_fraction(data) * MAX_REPEAT_FRACTION < 1.0;
}

}  // namespace RNS
