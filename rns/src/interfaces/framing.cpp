#include "rns/interfaces/framing.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "rns/error.h"
#include "rns/log.h"
#include "rns/packet.h"

namespace RNS {

namespace {

// Length of the run before the first byte equal to `first` or `second`, eight bytes at a time:
// frames are mostly plain bytes, and this keeps framing and deframing far from a per-byte cost.
std::size_t plain_run(const std::uint8_t* data, std::size_t size, std::uint8_t first, std::uint8_t second) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t firsts = ones * first;
  const std::uint64_t seconds = ones * second;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    const std::uint64_t a = word ^ firsts;
    const std::uint64_t b = word ^ seconds;
    if ((((a - ones) & ~a) | ((b - ones) & ~b)) & highs) break;
  }
  while (i < size && data[i] != first && data[i] != second) ++i;
  return i;
}

// The bytes special to one framing, and what each becomes after the escape byte.
struct EscapeRule {
  std::uint8_t escape;
  std::uint8_t first;  // the escape byte itself: escaped before `second` is looked at
  std::uint8_t first_code;
  std::uint8_t second;
  std::uint8_t second_code;
};

constexpr EscapeRule kHdlc{HDLC::ESC, HDLC::ESC, HDLC::ESC ^ HDLC::ESC_MASK, HDLC::FLAG, HDLC::FLAG ^ HDLC::ESC_MASK};
constexpr EscapeRule kKiss{KISS::FESC, KISS::FESC, KISS::TFESC, KISS::FEND, KISS::TFEND};

std::size_t escaped_length(ByteView data, const EscapeRule& rule) {
  std::size_t length = data.size();
  for (std::size_t at = 0;;) {
    at += plain_run(data.data() + at, data.size() - at, rule.first, rule.second);
    if (at == data.size()) return length;
    ++length;
    ++at;
  }
}

// Appends head || escaped data || tail to out, in plain runs and escape pairs. Room is made
// without filling it first, and geometrically, so a buffer that takes frame after frame grows a
// few times and is then reused.
void append_escaped(Bytes& out, ByteView head, ByteView data, std::optional<std::uint8_t> tail, const EscapeRule& rule,
                    std::size_t length) {
  const std::size_t needed = out.size() + head.size() + length + (tail ? 1 : 0);
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.insert(out.end(), head.begin(), head.end());
  const std::uint8_t* from = data.data();
  const std::uint8_t* end = from + data.size();
  while (from < end) {
    const std::uint8_t* special = from + plain_run(from, static_cast<std::size_t>(end - from), rule.first, rule.second);
    out.insert(out.end(), from, special);
    if (special == end) break;
    out.push_back(rule.escape);
    out.push_back(*special == rule.first ? rule.first_code : rule.second_code);
    from = special + 1;
  }
  if (tail) out.push_back(*tail);
}

// An exact-size buffer holding head || escaped data || tail.
Bytes escaped(ByteView head, ByteView data, std::optional<std::uint8_t> tail, const EscapeRule& rule) {
  Bytes out;
  append_escaped(out, head, data, tail, rule, escaped_length(data, rule));
  return out;
}

constexpr std::uint8_t kHdlcHead[] = {HDLC::FLAG};
constexpr std::uint8_t kKissHead[] = {KISS::FEND, KISS::CMD_DATA};

}  // namespace

Bytes HDLC::escape(ByteView data) { return escaped({}, data, std::nullopt, kHdlc); }

Bytes HDLC::frame(ByteView packet) { return escaped(kHdlcHead, packet, FLAG, kHdlc); }

void HDLC::frame_into(Bytes& out, ByteView packet) {
  // The worst case is reserved rather than counted: the buffer is reused, so room once made is
  // not made again.
  append_escaped(out, kHdlcHead, packet, FLAG, kHdlc, 2 * packet.size());
}

Bytes KISS::escape(ByteView data) { return escaped({}, data, std::nullopt, kKiss); }

Bytes KISS::frame(ByteView packet) { return escaped(kKissHead, packet, FEND, kKiss); }

void KISS::frame_into(Bytes& out, ByteView packet) { append_escaped(out, kKissHead, packet, FEND, kKiss, 2 * packet.size()); }

Deframer::Deframer(std::size_t max_frame_length, FrameHandler on_frame)
    : max_frame_length_(max_frame_length), on_frame_(std::move(on_frame)) {
  if (!on_frame_) throw InvalidArgumentError("a deframer needs a frame handler");
  if (max_frame_length_ <= Packet::HEADER_MINSIZE) {
    throw InvalidArgumentError("maximum frame length " + std::to_string(max_frame_length) +
                                " leaves no room for a packet");
  }
}

void Deframer::drop_frame(std::size_t length) {
  ++dropped_frames_;
  log_lazy(LOG_DEBUG, [&] {
    return "Invalid frame of " + std::to_string(length) + " bytes received, dropping frame";
  });
}

void Deframer::finish_frame() {
  std::size_t length = frame_.size();
  if (length == 0) return;
  if (length <= Packet::HEADER_MINSIZE || length > max_frame_length_) {
    drop_frame(length);
    frame_.clear();
    return;
  }
  try {
    on_frame_(frame_);
  } catch (...) {
    frame_.clear();
    throw;
  }
  frame_.clear();
}

HDLCDeframer::HDLCDeframer(std::size_t max_frame_length, FrameHandler on_frame)
    : Deframer(max_frame_length, std::move(on_frame)) {}

void HDLCDeframer::reset() {
  clear_frame();
  in_frame_ = false;
  escape_ = false;
  escaped_length_ = 0;
}

void HDLCDeframer::feed(ByteView chunk) {
  const std::uint8_t* data = chunk.data();
  const std::size_t size = chunk.size();
  std::size_t position = 0;
  while (position < size) {
    if (!in_frame_) {
      // Noise before the first flag is skipped in one search.
      const void* flag = std::memchr(data + position, HDLC::FLAG, size - position);
      if (flag == nullptr) return;
      position = static_cast<std::size_t>(static_cast<const std::uint8_t*>(flag) - data);
    } else if (!escape_) {
      const std::size_t run = plain_run(data + position, size - position, HDLC::FLAG, HDLC::ESC);
      if (run > 0) {
        if (escaped_length_ + run > 2 * max_frame_length()) {
          // No closing flag in sight: give the frame up and wait for the next flag.
          drop_unterminated_frame(escaped_length_ + run);
          reset();
        } else {
          escaped_length_ += run;
          push(ByteView(data + position, run));
        }
        position += run;
        continue;
      }
    }
    step(data[position++]);
  }
}

void HDLCDeframer::step(std::uint8_t byte) {
  if (byte == HDLC::FLAG) {
    if (in_frame_) {
      if (escape_) push(HDLC::ESC);  // a dangling escape stays as it is
      finish_frame();
    }
    in_frame_ = true;
    escape_ = false;
    escaped_length_ = 0;
    return;
  }
  if (!in_frame_) return;  // noise before the first flag

  if (++escaped_length_ > 2 * max_frame_length()) {
    // No closing flag in sight: give the frame up and wait for the next flag.
    drop_unterminated_frame(escaped_length_);
    reset();
    return;
  }
  if (escape_) {
    escape_ = false;
    if (byte == (HDLC::FLAG ^ HDLC::ESC_MASK)) {
      push(HDLC::FLAG);
      return;
    }
    if (byte == (HDLC::ESC ^ HDLC::ESC_MASK)) {
      push(HDLC::ESC);
      return;
    }
    // Not an escape pair after all: the escape byte stands for itself and this byte is read
    // afresh, which gives the same bytes as the reference's two replace passes.
    push(HDLC::ESC);
  }
  if (byte == HDLC::ESC) {
    escape_ = true;
  } else {
    push(byte);
  }
}

KISSDeframer::KISSDeframer(std::size_t max_frame_length, FrameHandler on_frame)
    : Deframer(max_frame_length, std::move(on_frame)) {}

void KISSDeframer::reset() {
  clear_frame();
  in_frame_ = false;
  escape_ = false;
  command_ = KISS::CMD_UNKNOWN;
}

void KISSDeframer::feed(ByteView chunk) {
  for (std::uint8_t byte : chunk) {
    if (byte == KISS::FEND) {
      if (in_frame_ && command_ == KISS::CMD_DATA) finish_frame();
      clear_frame();
      in_frame_ = true;
      escape_ = false;
      command_ = KISS::CMD_UNKNOWN;
      continue;
    }
    if (!in_frame_) continue;
    if (command_ == KISS::CMD_UNKNOWN) {
      command_ = byte & 0x0F;  // one port only: the port nibble is ignored
      continue;
    }
    if (command_ != KISS::CMD_DATA) continue;
    if (byte == KISS::FESC) {
      escape_ = true;
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (byte == KISS::TFEND) byte = KISS::FEND;
      else if (byte == KISS::TFESC) byte = KISS::FESC;
    }
    push(byte);
  }
}

}  // namespace RNS
