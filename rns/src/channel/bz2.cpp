#include "channel/bz2.h"

#include <bzlib.h>

#include <climits>
#include <memory>
#include <vector>

namespace RNS {

namespace {

constexpr int BLOCK_SIZE_100K = 9;  // the reference's level
constexpr int DEFAULT_WORK_FACTOR = 0;

char* as_chars(const std::uint8_t* data) { return reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)); }

// bzip2 asks for the same few large work areas on every stream (about 7.6 MB to compress at
// level 9, 3.6 MB to decompress) and touches little of them for a short message. Kept per
// thread, each stream's allocation and release become lookups instead of a fresh mapping,
// page faults and an unmapping, which cost far more than compressing a small message.
class WorkAreas {
 public:
  void* take(std::size_t size) {
    for (auto& area : areas_) {
      if (!area.in_use && area.size == size) {
        area.in_use = true;
        return area.memory.get();
      }
    }
    areas_.push_back({size, std::make_unique_for_overwrite<std::byte[]>(size), true});
    return areas_.back().memory.get();
  }
  void give_back(void* memory) {
    for (auto& area : areas_) {
      if (area.memory.get() == memory) area.in_use = false;
    }
  }

 private:
  struct Area {
    std::size_t size;
    std::unique_ptr<std::byte[]> memory;
    bool in_use;
  };
  std::vector<Area> areas_;
};

void* take_area(void* opaque, int items, int size) {
  try {
    return static_cast<WorkAreas*>(opaque)->take(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return nullptr;  // bzip2 reports BZ_MEM_ERROR
  }
}
void give_back_area(void* opaque, void* memory) { static_cast<WorkAreas*>(opaque)->give_back(memory); }

bz_stream new_stream() {
  thread_local WorkAreas areas;
  bz_stream stream{};
  stream.bzalloc = take_area;
  stream.bzfree = give_back_area;
  stream.opaque = &areas;
  return stream;
}

// One bzip2 stream, compressing or inflating, ended with its owner.
class Bz2Stream {
 public:
  enum class Direction { compress, decompress };
  explicit Bz2Stream(Direction direction) : direction_(direction) {
    initialised_ = (direction == Direction::compress
                        ? BZ2_bzCompressInit(&stream_, BLOCK_SIZE_100K, 0, DEFAULT_WORK_FACTOR)
                        : BZ2_bzDecompressInit(&stream_, 0, 0)) == BZ_OK;
  }
  ~Bz2Stream() {
    if (!initialised_) return;
    if (direction_ == Direction::compress) {
      BZ2_bzCompressEnd(&stream_);
    } else {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  Bz2Stream(const Bz2Stream&) = delete;
  Bz2Stream& operator=(const Bz2Stream&) = delete;

  bool initialised() const { return initialised_; }
  bz_stream& stream() { return stream_; }

 private:
  Direction direction_;
  bz_stream stream_ = new_stream();
  bool initialised_ = false;
};

}  // namespace

std::optional<Bytes> bz2_compress(ByteView data, std::size_t max_size) {
  if (max_size <= 1 || data.size() > UINT_MAX) return std::nullopt;
  Bz2Stream compressor(Bz2Stream::Direction::compress);
  if (!compressor.initialised()) return std::nullopt;
  Bytes out(std::min<std::size_t>(max_size - 1, UINT_MAX));
  bz_stream& stream = compressor.stream();
  stream.next_in = as_chars(data.data());
  stream.avail_in = static_cast<unsigned>(data.size());
  stream.next_out = as_chars(out.data());
  stream.avail_out = static_cast<unsigned>(out.size());
  int status = BZ_FINISH_OK;
  while (status == BZ_FINISH_OK && stream.avail_out > 0) status = BZ2_bzCompress(&stream, BZ_FINISH);
  if (status != BZ_STREAM_END) return std::nullopt;  // out filled up: not shorter than max_size
  out.resize(out.size() - stream.avail_out);
  return out;
}

bool bz2_decompress(ByteView data, std::size_t max_size, Bytes& out) {
  out.clear();
  if (data.empty() || data.size() > UINT_MAX) return false;
  Bz2Stream decompressor(Bz2Stream::Direction::decompress);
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
