#include "channel/bz2.h"

#include <bzlib.h>

#include <climits>

namespace RNS {

namespace {

constexpr int BLOCK_SIZE_100K = 9;  // the reference's level
constexpr int DEFAULT_WORK_FACTOR = 0;

char* as_chars(const std::uint8_t* data) { return reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)); }

class Decompressor {
 public:
  Decompressor() { initialised_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Decompressor() {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool initialised() const { return initialised_; }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
  bool initialised_ = false;
};

}  // namespace

std::optional<Bytes> bz2_compress(ByteView data, std::size_t max_size) {
  if (max_size <= 1 || data.size() > UINT_MAX) return std::nullopt;
  Bytes out(std::min<std::size_t>(max_size - 1, UINT_MAX));
  auto out_size = static_cast<unsigned>(out.size());
  const int status = BZ2_bzBuffToBuffCompress(as_chars(out.data()), &out_size, as_chars(data.data()),
                                              static_cast<unsigned>(data.size()), BLOCK_SIZE_100K, 0,
                                              DEFAULT_WORK_FACTOR);
  if (status != BZ_OK) return std::nullopt;  // BZ_OUTBUFF_FULL: not shorter than max_size
  out.resize(out_size);
  return out;
}

bool bz2_decompress(ByteView data, std::size_t max_size, Bytes& out) {
  out.clear();
  if (data.empty() || data.size() > UINT_MAX) return false;
  Decompressor decompressor;
  if (!decompressor.initialised()) return false;
  bz_stream& stream = decompressor.stream();
  stream.next_in = as_chars(data.data());
  stream.avail_in = static_cast<unsigned>(data.size());
  // One byte beyond the limit tells "exactly max_size" from "more than max_size".
  out.resize(max_size + 1);
  stream.next_out = as_chars(out.data());
  stream.avail_out = static_cast<unsigned>(out.size());
  int status = BZ_OK;
  while (status == BZ_OK && stream.avail_out > 0) {
    const unsigned in_before = stream.avail_in;
    const unsigned out_before = stream.avail_out;
    status = BZ2_bzDecompress(&stream);
    if (status == BZ_OK && stream.avail_in == in_before && stream.avail_out == out_before) break;  // truncated
  }
  const std::size_t produced = out.size() - stream.avail_out;
  out.resize(produced);
  return status == BZ_STREAM_END && stream.avail_in == 0 && produced <= max_size;
}

}  // namespace RNS
