// Checks arbitrary frames for an access code. Nothing may crash; a frame that passes must be
// exactly what applying the code to the packet it carries gives, and any flagless input
// of three bytes or more (a header and at least one more byte) must survive apply then strip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "interfaces/ifac.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RNS::Ifac ifac("fuzznet", "fuzzpass", 8);
  RNS::ByteView wire(data, size);
  if (auto packet = ifac.strip(wire)) {
    if (!RNS::equal(ifac.apply(*packet), wire)) std::abort();
  }
  if (size >= 3 && (data[0] & 0x80) == 0) {
    auto round_trip = ifac.strip(ifac.apply(wire));
    if (!round_trip || !RNS::equal(*round_trip, wire)) std::abort();
  }
  return 0;
}
