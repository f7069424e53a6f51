#pragma once

#include <cstddef>

#include "rns/bytes.h"

namespace RNS {

// A cheap test, linear in the bytes and about a hundred times faster than one bzip2 attempt,
// that tells data bzip2 will not shrink (encrypted, already compressed) so the stream writer
// skips its compression attempts. It says so when both hold:
// * the byte distribution is close to uniform: the collision entropy (Renyi order 2, estimated
//   without bias from pair counts) is at least INCOMPRESSIBLE_ENTROPY bits per byte. It is a
//   lower bound of the Shannon entropy, so no coder of single bytes gains more than a few
//   percent; and
// * there is next to no repetition for the block sort to exploit: fewer than one in
//   MAX_REPEAT_FRACTION sampled positions starts a 4-byte sequence met earlier (found through a
//   small hash table, as fast LZ compressors find matches).
// Data shorter than PROBE_MIN_SIZE is too short to judge and never counts as incompressible.
// Errs towards "compressible": a wrong "incompressible" only sends as they are bytes that
// bzip2 would have shrunk by a few percent.
class Compressibility {
 public:
  static constexpr std::size_t PROBE_MIN_SIZE = 256;
  static constexpr double INCOMPRESSIBLE_ENTROPY = 7.5;
  static constexpr std::size_t MAX_REPEAT_FRACTION = 64;

  static bool looks_incompressible(ByteView data);
  // Collision entropy in bits per byte (8 for uniform bytes, 0 for one repeated byte).
  static double entropy_bits_per_byte(ByteView data);
  // The share of sampled positions whose 4-byte sequence appeared earlier (a lower bound: table
  // collisions hide some).
  static double repeat_fraction(ByteView data);
};

}  // namespace RNS
