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
};

// A writable sink of bytes. `write` takes the whole view and returns how many bytes it took.
class Writer {
 public:
  virtual ~Writer() = default;

  virtual std::size_t write(ReadableBuffer data) = 0;
  virtual void flush() {}
};

}  // namespace meshlark
