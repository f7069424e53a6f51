#include "channel/stream_reader.h"

#include <algorithm>
#include <cstring>

namespace RNS {

StreamReader::StreamReader(std::uint16_t stream_id, std::size_t byte_limit)
    : stream_id_(stream_id), byte_limit_(byte_limit) {}

std::optional<Bytes> StreamReader::read(std::size_t max) {
  const std::size_t count = std::min(max, available());
  if (count == 0) return eof_ ? std::optional<Bytes>(Bytes{}) : std::nullopt;
  const ByteView data = peek().first(count);
  Bytes out(data.begin(), data.end());  // copied, not zeroed first
  consume(count);
  return out;
}

std::optional<std::size_t> StreamReader::read_into(std::span<std::uint8_t> out) {
  const std::size_t count = std::min(out.size(), available());
  if (count == 0) return eof_ ? std::optional<std::size_t>(0) : std::nullopt;
  std::memcpy(out.data(), buffer_.data() + head_, count);
  consume(count);
  return count;
}

void StreamReader::consume(std::size_t count) {
  head_ += std::min(count, available());
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  report_room();
}

void StreamReader::append(ByteView data, bool eof) {
  // Dropping the read prefix once it is at least as large as what is left keeps the cost
  // linear in the bytes passed through.
  if (head_ > 0 && head_ >= available()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  RNS::append(buffer_, data);
  if (eof) eof_ = true;
  if (ready_ && (!data.empty() || eof)) ready_(available());
}

void StreamReader::report_room() {
  if (!refused_ || is_full()) return;
  refused_ = false;
  if (room_) room_();
}

}  // namespace RNS
