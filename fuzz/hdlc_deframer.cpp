// Feeds arbitrary byte streams, cut into chunks at fuzzer-chosen points, to the HDLC and KISS
// deframers and checks that every delivered frame respects the length rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rns/interfaces/framing.h"

namespace {

constexpr std::size_t kMaxFrame = 600;

void check_frame(RNS::ByteView frame) {
  if (frame.size() <= 19 || frame.size() > kMaxFrame) std::abort();
}

template <typename Deframer>
void run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte picks the chunk size, so splits land everywhere.
  std::size_t chunk = 1 + data[0] % 64;
  Deframer deframer(kMaxFrame, check_frame);
  for (std::size_t at = 1; at < size; at += chunk) {
    std::size_t length = at + chunk <= size ? chunk : size - at;
    deframer.feed(RNS::ByteView(data + at, length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run<RNS::HDLCDeframer>(data, size);
  run<RNS::KISSDeframer>(data, size);
  // Whatever is framed must come back out unchanged.
  RNS::ByteView packet(data, size);
  if (size > 19 && size <= kMaxFrame) {
    int delivered = 0;
    RNS::HDLCDeframer deframer(kMaxFrame, [&](RNS::ByteView frame) {
      if (!RNS::equal(frame, packet)) std::abort();
      ++delivered;
    });
    deframer.feed(RNS::HDLC::frame(packet));
    if (delivered != 1) std::abort();
  }
  return 0;
}
