// MessagePack decoding: any bytes either decode or throw MsgpackError, and whatever decodes
// packs back to bytes that decode to the same encoding again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rns/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto [value, used] = RNS::unpack_prefix(RNS::ByteView(data, size));
    if (used == 0 || used > size) std::abort();
    RNS::Bytes packed = RNS::pack(value);
    if (RNS::pack(RNS::unpack(packed)) != packed) std::abort();
  } catch (const RNS::MsgpackError&) {
  }
  return 0;
}
