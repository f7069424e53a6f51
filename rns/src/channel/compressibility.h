#pragma once

#include <cstddef>

#include "rns/bytes.h"

namespace RNS {

// A cheap test, linear in the bytes and some 50 times faster than a bzip2 attempt, that tells
// data bzip2 will not shrink (encrypted, already compressed) so the stream writer skips its
// compression attempts. It says so when both hold:
// * the byte distribution is close to uniform: the order-0 entropy (with the Miller-Madow
//   small-sample correction) is at least INCOMPRESSIBLE_ENTROPY bits per byte, so no coder
//   working on single bytes gains more than a few percent; and
// * there is next to no repetition for the block sort to exploit: fewer than one position in
//   MAX_REPEAT_FRACTION starts a 4-byte sequence met earlier (found through a small hash table,
//   as fast LZ compressors find matches).
// Data shorter than PROBE_MIN_SIZE is too short to judge and never counts as incompressible.
// Errs towards "compressible": a wrong "incompressible" only sends a chunk that bzip2 would
// have shrunk by a few percent as it is.
class Compressibility {
 public:
  static constexpr std::size_t PROBE_MIN_SIZE = 256;
  static constexpr double INCOMPRESSIBLE_ENTROPY = 7.5;
  static constexpr std::size_t MAX_REPEAT_FRACTION = 64;

  static bool looks_incompressible(ByteView data);
  // Order-0 entropy in bits per byte, corrected for the sample size.
  static double entropy_bits_per_byte(ByteView data);
  // Positions whose 4-byte sequence was seen earlier (a lower bound: table collisions hide some).
  static std::size_t repeated_quads(ByteView data);
};

}  // namespace RNS
