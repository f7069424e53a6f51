#pragma once

// Moving control socket messages over a connected asio stream socket, for the client and the
// server alike. Coroutines: the caller decides on which io_context they run.

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rns/error.h"
#include "rpc/connection_codec.h"

namespace RNS::rpc {

// The next whole message, or nothing when the peer closed the connection between messages.
// Throws std::system_error for a broken connection (or one closed inside a message) and
// std::length_error for a message over the reader's limit.
template <typename Socket>
asio::awaitable<std::optional<Bytes>> read_message(Socket& socket, FrameReader& reader) {
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    if (auto message = reader.next()) co_return message;
    std::error_code error;
    const std::size_t length =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof && !reader.holds_partial()) co_return std::nullopt;
    if (error) throw SystemError(error);
    reader.feed(ByteView(chunk.data(), length));
  }
}

// Frames and writes the messages, in order, in one gathered write.
template <typename Socket>
asio::awaitable<void> write_messages(Socket& socket, const std::vector<Bytes>& messages) {
  if (messages.empty()) co_return;
  std::vector<Bytes> framed;
  std::vector<asio::const_buffer> buffers;
  framed.reserve(messages.size());
  for (const Bytes& message : messages) {
    framed.push_back(frame(message));
    buffers.emplace_back(asio::buffer(framed.back()));
  }
  co_await asio::async_write(socket, buffers, asio::use_awaitable);
}

}  // namespace RNS::rpc
