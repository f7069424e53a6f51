#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace RNS {

// The shape of a library's error root (RNS::Error here, meshlark::Error for the HTTP library):
// what every exception the library throws on purpose has beside the std exception of its family.
// The root itself is no std::exception: a second std::exception base would make
// `catch (const std::exception&)` ambiguous, and an ambiguous handler never matches.
template <class Library>
class ErrorRoot {
 public:
  virtual ~ErrorRoot() = default;
  [[nodiscard]] virtual const char* what() const noexcept = 0;

 protected:
  ErrorRoot() = default;
  ErrorRoot(const ErrorRoot&) = default;
  ErrorRoot& operator=(const ErrorRoot&) = default;
};

// The root of every exception the stack throws on purpose: `catch (const RNS::Error&)` takes
// them all. Each concrete error is also the std exception of its family (InvalidArgumentError is
// a std::invalid_argument, ConfigError a std::runtime_error, ...), so code that catches the std
// families keeps working.
class Error : public ErrorRoot<Error> {};

// A concrete error under the library root `Root` that is also the std exception `Std`, taking
// Std's constructors.
template <class Root, class Std>
class RootedError : public Root, public Std {
 public:
  using Std::Std;
  [[nodiscard]] const char* what() const noexcept override { return Std::what(); }
};

// A value the stack cannot use: a malformed hash, key, packet or setting.
class InvalidArgumentError : public RootedError<Error, std::invalid_argument> {
 public:
  using RootedError::RootedError;
};

// Bytes that do not fit where they must go (a packet beyond the MTU, a message beyond its frame).
class LengthError : public RootedError<Error, std::length_error> {
 public:
  using RootedError::RootedError;
};

// A number outside the range its type or setting allows.
class OutOfRangeError : public RootedError<Error, std::out_of_range> {
 public:
  using RootedError::RootedError;
};

// An operation the object's state does not allow: no stack running, a stack shut down, a write
// after close, a destination registered twice.
class StateError : public RootedError<Error, std::logic_error> {
 public:
  using RootedError::RootedError;
};

// A failure of the environment rather than of the caller.
class RuntimeError : public RootedError<Error, std::runtime_error> {
 public:
  using RootedError::RootedError;
};

// A system call that failed; code() tells which error.
class SystemError : public RootedError<Error, std::system_error> {
 public:
  using RootedError::RootedError;
};

// A file or directory the stack needs that it cannot create, read or write. The message names
// the path and says what is in the way; path() and code() let a program tell the cases apart.
class FileError : public RuntimeError {
 public:
  FileError(const std::string& message, std::filesystem::path path, std::error_code code)
      : RuntimeError(message), path_(std::move(path)), code_(code) {}
  const std::filesystem::path& path() const noexcept { return path_; }
  std::error_code code() const noexcept { return code_; }

 private:
  std::filesystem::path path_;
  std::error_code code_;
};

// Why an operation on `path` failed, in words that name what is at fault: the ancestor that is
// a file where a directory must be, a missing directory, a refused permission, or the system's
// text for other errors. For messages such as "Cannot create the config directory X: <why>".
std::string describe_path_failure(const std::filesystem::path& path, std::error_code code);

}  // namespace RNS
