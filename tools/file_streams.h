#pragma once

// The client tool's files: the request body it sends from a file or standard input, and where it
// writes the response, with every failed read or write an error that names the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "meshlark/io/reader_writer.h"

namespace meshlark::tools {

// A body read from a file, or from standard input for "-". A regular file reports its size, so
// the body goes with a content length; a pipe or a terminal does not, so it goes chunked.
class FileSource final : public Reader {
 public:
  static constexpr std::size_t piece_size = 65536;

  explicit FileSource(const std::string& path)
      : _name(path == "-" ? "standard input" : path),
        _fd(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (_fd < 0) fail("Cannot open");
    struct stat status {};
    const int error = ::fstat(_fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (error != 0) {
      if (_fd != STDIN_FILENO) ::close(_fd);
      throw std::system_error(error, std::generic_category(), "Cannot read " + _name);
    }
    if (S_ISREG(status.st_mode)) {
      const off_t position = ::lseek(_fd, 0, SEEK_CUR);
      _left = static_cast<std::size_t>(status.st_size - std::max<off_t>(position, 0));
      _length = _left;
    }
  }
  ~FileSource() override {
    if (_fd != STDIN_FILENO) ::close(_fd);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // A file of known size gives exactly that many bytes, whatever happens to it meanwhile: the
  // content length is already sent, so one that grows is cut and one that shrinks is an error.
  Bytes read(std::ptrdiff_t size = -1) override {
    std::size_t wanted = size < 0 ? piece_size : std::min(static_cast<std::size_t>(size), piece_size);
    if (_length) wanted = std::min(wanted, _left);
    if (wanted == 0) return {};
    Bytes piece(wanted);
    ssize_t got;
    do {
      got = ::read(_fd, piece.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("Cannot read");
    if (got == 0 && _length) {
      throw std::system_error(EIO, std::generic_category(),
                              _name + " ended " + std::to_string(_left) + " bytes short of its size");
    }
    piece.resize(static_cast<std::size_t>(got));
    if (_length) _left -= piece.size();
    return piece;
  }
  std::optional<std::size_t> length() override { return _length; }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::system_error(errno, std::generic_category(), what + " " + _name);
  }

  std::string _name;
  int _fd;
  std::optional<std::size_t> _length;
  std::size_t _left = 0;
};

// Standard output, or a file created (or truncated) for writing. Every write goes out at once,
// so a body streams on as it arrives; a write that fails throws, naming where it went.
class Output {
 public:
  Output() : _name("standard output"), _file(stdout) {}
  explicit Output(const std::string& path) : _name(path), _file(std::fopen(path.c_str(), "wb")) {
    if (!_file) throw std::system_error(errno, std::generic_category(), "Cannot open " + _name);
  }
  ~Output() {
    if (_file && _file != stdout) std::fclose(_file);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), _file) != text.size() || std::fflush(_file) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot write to " + _name);
    }
  }

  // Closes a file, reporting what its last writes to the disk failed at; standard output stays.
  void close() {
    if (_file == stdout) return;
    const int closed = std::fclose(std::exchange(_file, nullptr));
    if (closed != 0) throw std::system_error(errno, std::generic_category(), "Cannot write to " + _name);
  }

 private:
  std::string _name;
  std::FILE* _file;
};

}  // namespace meshlark::tools
