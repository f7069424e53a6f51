#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "meshlark/io/bytes.h"
#include "meshlark/io/reader_writer.h"

// Ready-made streaming bodies for a Response or a request (`response.body(file_body(path))`):
// read piece by piece while the message is sent, so a body is never held whole.
namespace meshlark {

// The file's bytes. A regular file goes with its size as content length and gives exactly that
// many bytes, however it changes meanwhile (one that shrinks fails the read); a pipe or device
// goes chunked. RuntimeError naming the file when it cannot be opened or read, or is a directory.
std::shared_ptr<Reader> file_body(const std::filesystem::path& path);

// The same for the process's standard input ("standard input" in errors), which stays open.
std::shared_ptr<Reader> standard_input_body();

// A body made by a callable: each call gives the next piece, an empty piece ends the body.
// With `length` the body goes with that content length, and pieces that make more or fewer
// bytes fail the read (RuntimeError); without it the body goes chunked. The callable runs on the
// thread that sends the message and may block.
std::shared_ptr<Reader> generated_body(std::function<Bytes()> next_piece,
                                       std::optional<std::size_t> length = std::nullopt);

}  // namespace meshlark
