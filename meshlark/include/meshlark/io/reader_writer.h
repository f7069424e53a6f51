#pragma once

#include <cstddef>
#include <optional>

#include "meshlark/io/bytes.h"

namespace meshlark {

// A readable source of bytes. `read(size)` blocks until it can return at least one byte or the
// data has ended; it returns at most `size` bytes when `size` > 0 (a negative size means no
// limit), and an empty result only at the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;

  virtual Bytes read(std::ptrdiff_t size = -1) = 0;

  // The total length of the data in bytes, for readers that know it up front; std::nullopt
  // means this reader does not report a length. A reader that reports lengths may still fail
  // when its length cannot be known yet.
  virtual std::optional<std::size_t> length() { return std::nullopt; }

  // Whether a read would return at once (bytes are buffered, or the data has ended). A writer
  // sends what it holds before a read that would wait, so its peer is not kept waiting; else a
  // message's head travels with the first bytes of its body. Sources computed or read from a
  // file as they are asked are always at hand (the default); a source fed by a peer says when not.
  virtual bool at_hand() { return true; }

  // From another thread: the bytes are no longer wanted (their destination has gone), so a read
  // waiting for them should end soon, with the end of the data or a failure. By default
  // nothing changes: the read ends as it would have.
  virtual void cancel() noexcept {}
};

// A writable sink of bytes. `write` takes the whole view and returns how many bytes it took.
class Writer {
 public:
  virtual ~Writer() = default;

  virtual std::size_t write(ReadableBuffer data) = 0;
  virtual void flush() {}
};

}  // namespace meshlark
