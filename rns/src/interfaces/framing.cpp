#include "rns/interfaces/framing.h"

#include <stdexcept>
#include <string>

#include "rns/log.h"
#include "rns/packet.h"

namespace RNS {

namespace {

// Doubles each special byte into an escape pair; `first` is escaped before `second` is looked
// at, so the escape byte itself is never escaped twice.
Bytes escape_bytes(ByteView data, std::uint8_t escape, std::uint8_t first, std::uint8_t first_code,
                   std::uint8_t second, std::uint8_t second_code) {
  Bytes out;
  out.reserve(data.size() + data.size() / 8 + 2);
  for (std::uint8_t byte : data) {
    if (byte == first) {
      out.push_back(escape);
      out.push_back(first_code);
    } else if (byte == second) {
      out.push_back(escape);
      out.push_back(second_code);
    } else {
      out.push_back(byte);
    }
  }
  return out;
}

Bytes framed(ByteView head, const Bytes& escaped, std::uint8_t tail) {
  Bytes out;
  out.reserve(head.size() + escaped.size() + 1);
  append(out, head);
  append(out, escaped);
  out.push_back(tail);
  return out;
}

}  // namespace

Bytes HDLC::escape(ByteView data) {
  return escape_bytes(data, ESC, ESC, ESC ^ ESC_MASK, FLAG, FLAG ^ ESC_MASK);
}

Bytes HDLC::frame(ByteView packet) {
  const std::uint8_t head[] = {FLAG};
  return framed(head, escape(packet), FLAG);
}

Bytes KISS::escape(ByteView data) { return escape_bytes(data, FESC, FESC, TFESC, FEND, TFEND); }

Bytes KISS::frame(ByteView packet) {
  const std::uint8_t head[] = {FEND, CMD_DATA};
  return framed(head, escape(packet), FEND);
}

Deframer::Deframer(std::size_t max_frame_length, FrameHandler on_frame)
    : max_frame_length_(max_frame_length), on_frame_(std::move(on_frame)) {
  if (!on_frame_) throw std::invalid_argument("a deframer needs a frame handler");
  if (max_frame_length_ <= Packet::HEADER_MINSIZE) {
    throw std::invalid_argument("maximum frame length " + std::to_string(max_frame_length) +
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
  for (std::uint8_t byte : chunk) {
    if (byte == HDLC::FLAG) {
      if (in_frame_) {
        if (escape_) push(HDLC::ESC);  // a dangling escape stays as it is
        finish_frame();
      }
      in_frame_ = true;
      escape_ = false;
      escaped_length_ = 0;
      continue;
    }
    if (!in_frame_) continue;  // noise before the first flag

    if (++escaped_length_ > 2 * max_frame_length()) {
      // No closing flag in sight: give the frame up and wait for the next flag.
      drop_frame(escaped_length_);
      reset();
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (byte == (HDLC::FLAG ^ HDLC::ESC_MASK)) {
        push(HDLC::FLAG);
        continue;
      }
      if (byte == (HDLC::ESC ^ HDLC::ESC_MASK)) {
        push(HDLC::ESC);
        continue;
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
