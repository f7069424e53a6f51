// Validates arbitrary announces, both as raw packets and as bare payloads (first byte: ratchet
// flag, next 16: destination hash). Nothing may throw or crash; a valid result must carry the
// parsed fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rns/announce.h"

namespace {

void check(const RNS::Announce::Result& result) {
  if (result.valid() && !result.fields) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RNS::ByteView input(data, size);
  if (auto packet = RNS::Packet::unpack(input)) check(RNS::Announce::validate(*packet));
  if (size >= 17) {
    check(RNS::Announce::validate(input.subspan(1, 16), input.subspan(17), (data[0] & 1) != 0));
  }
  return 0;
}
