#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>

#include "rns/bytes.h"

namespace RNS {

// HDLC-style framing of the TCP and Local interfaces: FLAG || escape(packet) || FLAG, no CRC.
namespace HDLC {
inline constexpr std::uint8_t FLAG = 0x7E;
inline constexpr std::uint8_t ESC = 0x7D;
inline constexpr std::uint8_t ESC_MASK = 0x20;

// ESC becomes ESC 0x5D and FLAG becomes ESC 0x5E.
Bytes escape(ByteView data);
Bytes frame(ByteView packet);
// Appends the frame to out (a buffer meant for reuse: its room grows geometrically).
void frame_into(Bytes& out, ByteView packet);
}  // namespace HDLC

// KISS framing, optional on TCP interfaces: FEND || CMD_DATA || escape(packet) || FEND.
namespace KISS {
inline constexpr std::uint8_t FEND = 0xC0;
inline constexpr std::uint8_t FESC = 0xDB;
inline constexpr std::uint8_t TFEND = 0xDC;
inline constexpr std::uint8_t TFESC = 0xDD;
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_UNKNOWN = 0xFE;

// FESC becomes FESC TFESC and FEND becomes FESC TFEND.
Bytes escape(ByteView data);
Bytes frame(ByteView packet);
void frame_into(Bytes& out, ByteView packet);
}  // namespace KISS

// Receives each whole, unescaped frame. The view is valid only during the call.
using FrameHandler = std::function<void(ByteView frame)>;

// Common ground of the deframers: the frame being assembled and the length rules. Frames that
// no packet can fill are dropped: those of HEADER_MINSIZE (19) bytes or fewer, and those longer
// than the maximum given (the interface's hardware MTU plus its IFAC size). Empty frames are
// skipped without counting as drops: peers send them as keepalives.
//
// Deframers are fed socket reads split anywhere, run in time linear in the bytes fed and hold
// at most one maximum-length frame. The handler runs inside feed() and must not call back into
// the deframer; if it throws, the rest of that chunk is lost and the exception propagates.
class Deframer {
 public:
  std::uint64_t dropped_frames() const { return dropped_frames_; }
  // Frames that grew past the maximum, each counted the moment it did (before it ends, if it
  // ever does). A stream interface closes a connection that sends one.
  std::uint64_t oversized_frames() const { return oversized_frames_; }

 protected:
  Deframer(std::size_t max_frame_length, FrameHandler on_frame);

  void push(std::uint8_t byte) {
    // One byte beyond the maximum marks the frame as too long; more need not be kept.
    if (frame_.size() > max_frame_length_) return;
    frame_.push_back(byte);
    if (frame_.size() > max_frame_length_) ++oversized_frames_;
  }
  // The same for a run of plain bytes at once.
  void push(ByteView run) {
    if (frame_.size() > max_frame_length_) return;
    std::size_t room = max_frame_length_ + 1 - frame_.size();
    frame_.insert(frame_.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(std::min(room, run.size())));
    if (frame_.size() > max_frame_length_) ++oversized_frames_;
  }
  // Ends the current frame: delivers it, drops it or skips it, then starts an empty one.
  void finish_frame();
  void drop_frame(std::size_t length);
  // Drops a frame that ran past the maximum without ending (counted as oversized once).
  void drop_unterminated_frame(std::size_t length) {
    if (frame_.size() <= max_frame_length_) ++oversized_frames_;
    drop_frame(length);
  }
  void clear_frame() { frame_.clear(); }
  std::size_t max_frame_length() const { return max_frame_length_; }

  bool in_frame_ = false;
  bool escape_ = false;

 private:
  std::size_t max_frame_length_;
  FrameHandler on_frame_;
  Bytes frame_;
  std::uint64_t dropped_frames_ = 0;
  std::uint64_t oversized_frames_ = 0;
};

// HDLC deframer following the reference's stream rules (TCPClientInterface.read_loop): bytes
// before the first FLAG are ignored, the closing FLAG of a frame opens the next one, and a frame
// whose escaped bytes pass twice the maximum without a closing FLAG is thrown away.
class HDLCDeframer : public Deframer {
 public:
  HDLCDeframer(std::size_t max_frame_length, FrameHandler on_frame);

  void feed(ByteView chunk);
  // Forgets any partial frame and waits for the next FLAG (after a reconnect).
  void reset();

 private:
  void step(std::uint8_t byte);
  std::size_t escaped_length_ = 0;
};

// KISS deframer: a FEND ends the current DATA frame and opens the next; the first byte of a
// frame is the command (its port nibble ignored), and only DATA frames are delivered.
class KISSDeframer : public Deframer {
 public:
  KISSDeframer(std::size_t max_frame_length, FrameHandler on_frame);

  void feed(ByteView chunk);
  void reset();

 private:
  std::uint8_t command_ = KISS::CMD_UNKNOWN;
};

}  // namespace RNS
