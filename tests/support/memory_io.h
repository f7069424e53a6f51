#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "meshlark/io/reader_writer.h"

// In-memory readers and writers for tests of code that reads bodies and writes messages.
namespace meshlark::test {

// Records every write (as text) and every flush, in call order.
class RecordingWriter : public Writer {
 public:
  static constexpr std::string_view flush_marker = "<flush>";

  std::size_t write(ReadableBuffer data) override {
    calls.emplace_back(as_text(data));
    return data.size();
  }
  void flush() override { calls.emplace_back(flush_marker); }

  // Everything written, without the flushes.
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& call : calls) {
      if (call != flush_marker) all += call;
    }
    return all;
  }

  std::vector<std::string> calls;
};

// A writer that takes bytes and offers no flush of its own.
class PlainWriter : public Writer {
 public:
  std::size_t write(ReadableBuffer data) override {
    writes.emplace_back(as_text(data));
    return data.size();
  }
  std::vector<std::string> writes;
};

// Serves fixed bytes in reads of at most the asked size; reports a length only if given one.
class BytesSource : public Reader {
 public:
  explicit BytesSource(std::string_view data, std::optional<std::size_t> reported = std::nullopt)
      : _data(to_bytes(data)), _reported(reported) {}

  Bytes read(std::ptrdiff_t size = -1) override {
    const std::size_t rest = _data.size() - _offset;
    const std::size_t count = size < 0 ? rest : std::min(rest, static_cast<std::size_t>(size));
    Bytes piece(_data.begin() + static_cast<std::ptrdiff_t>(_offset),
                _data.begin() + static_cast<std::ptrdiff_t>(_offset + count));
    _offset += count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _reported; }

 private:
  Bytes _data;
  std::size_t _offset = 0;
  std::optional<std::size_t> _reported;
};

}  // namespace meshlark::test
