/*
 * Provides two Reader bodies, one that reads a file descriptor and one that pulls pieces from a
 * caller's function. Each read returns at most 64 KiB, and a negative size asks for a full piece.
 * FileBody knows its length only for regular files, and then gives exactly that many bytes.
 * GeneratedBody checks the total it made against an optional declared length. The factory
 * functions at the end build each one.
 */
#include "meshlark/http/body_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "meshlark/errors.h"

namespace meshlark {

namespace {

constexpr std::size_t kLargestPiece = 65536;

// How many bytes a read may return: at most `size` (all when negative), at most a piece.
std::size_t wanted_bytes(std::ptrdiff_t size) {
  // Examples: size -1 gives 65536, size 100 gives 100, and size 200000 gives 65536.
  return size < 0 ? kLargestPiece : std::min(static_cast<std::size_t>(size), kLargestPiece);
}

class FileBody final : public Reader {
 public:
  // Takes the descriptor; `owned` says whether it is closed with the body.
  FileBody(int fd, std::string name, bool owned) : _fd(fd), _name(std::move(name)), _owned(owned) {
    // A failed open passes -1, and `fail` then reports the errno that open left.
    if (_fd < 0) fail("Cannot open");
    struct stat status {};
    // Opening a directory read-only succeeds, so it is rejected here as EISDIR.
    const int error = ::fstat(_fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (error != 0) {
      // A constructor that throws runs no destructor, so the descriptor must be closed here.
      close_owned();
      fail("Cannot read", error);
    }
    if (S_ISREG(status.st_mode)) {
      // Standard input redirected from a file may have been read from already.
      const off_t position = ::lseek(_fd, 0, SEEK_CUR);
      // Size 1000 at position 300 leaves 700; the clamp maps a failed lseek (-1) to 0 and a
      // position past the end to nothing left.
      _left = static_cast<std::size_t>(status.st_size - std::clamp<off_t>(position, 0, status.st_size));
      _length = _left;
    }
  }
  ~FileBody() override { close_owned(); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // A file of known size gives exactly that many bytes: the content length has gone out, so one
  // that grows is cut and one that shrinks is an error.
  Bytes read(std::ptrdiff_t size) override {
    std::size_t wanted = wanted_bytes(size);
    if (_length) wanted = std::min(wanted, _left);
    // Once `_left` reaches 0, no read is made, so bytes added to a grown file are never returned.
    if (wanted == 0) return {};
    Bytes piece(wanted);
    ssize_t got = 0;
    do {
      got = ::read(_fd, piece.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("Cannot read");
    // End of file before `_left` reaches 0 means the file shrank after its length was announced.
    if (got == 0 && _length) {
      throw RuntimeError(_name + " ended " + std::to_string(_left) + " bytes short of its size");
    }
    piece.resize(static_cast<std::size_t>(got));
    if (_length) _left -= piece.size();
    return piece;
  }
  std::optional<std::size_t> length() override { return _length; }

 private:
  // The default argument reads errno at the call, before strerror or the string building can
  // change it.
  [[noreturn]] void fail(const std::string& what, int error = errno) const {
    throw RuntimeError(what + " " + _name + ": " + std::strerror(error));
  }
  void close_owned() noexcept {
    if (_owned && _fd >= 0) ::close(_fd);
  }

  int _fd;
  std::string _name;
  bool _owned;
  std::optional<std::size_t> _length;
  std::size_t _left = 0;
};

class GeneratedBody final : public Reader {
 public:
  GeneratedBody(std::function<Bytes()> next_piece, std::optional<std::size_t> length)
      : _next_piece(std::move(next_piece)), _length(length) {}

  Bytes read(std::ptrdiff_t size) override {
    // A new piece is pulled only once the previous one is fully handed out; an empty piece marks
    // the end.
    if (_pending_offset == _pending.size()) {
      if (_ended) return {};
      _pending = _next_piece();
      _pending_offset = 0;
      _made += _pending.size();
      if (_pending.empty()) _ended = true;
      // With length 10, pieces of 6 and 6 give 12 and throw on the second pull; pieces 6 then
      // empty give 6 at the end and throw too.
      if (_length && (_made > *_length || (_ended && _made < *_length))) {
        throw RuntimeError("The generated body made " + std::string(_made > *_length ? "more" : "fewer") +
                           " bytes than its length of " + std::to_string(*_length));
      }
      if (_ended) return {};
    }
    // A large piece is handed out across several reads, each capped by `wanted_bytes`.
    const std::size_t count = std::min(wanted_bytes(size), _pending.size() - _pending_offset);
    const auto first = _pending.begin() + static_cast<std::ptrdiff_t>(_pending_offset);
    Bytes piece(first, first + static_cast<std::ptrdiff_t>(count));
    _pending_offset += count;
    return piece;
  }
  std::optional<std::size_t> length() override { return _length; }

 private:
  std::function<Bytes()> _next_piece;
  const std::optional<std::size_t> _length;
  Bytes _pending;
  std::size_t _pending_offset = 0;
  std::size_t _made = 0;
  bool _ended = false;
};

}  // namespace

std::shared_ptr<Reader> file_body(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any program started with exec.
  return std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path.string(), true);
}

std::shared_ptr<Reader> standard_input_body() {
  // Not owned, so standard input stays open after the body is destroyed.
  return std::make_shared<FileBody>(STDIN_FILENO, "standard input", false);
}

std::shared_ptr<Reader> generated_body(std::function<Bytes()> next_piece, std::optional<std::size_t> length) {
  if (!next_piece) throw InvalidValueError("generated_body needs a function that makes the pieces");
  return std::make_shared<GeneratedBody>(std::move(next_piece), length);
}

}  // namespace meshlark
