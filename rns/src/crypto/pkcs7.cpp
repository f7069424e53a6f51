/*
 * Adds and strips PKCS#7 padding, in which every padding byte holds the padding length.
 */
#include "rns/crypto/pkcs7.h"

#include <algorithm>
#include <stdexcept>

#include "rns/error.h"

namespace RNS::Cryptography::PKCS7 {

Bytes pad(ByteView data, std::size_t blocksize) {
  if (blocksize == 0 || blocksize > 255) throw InvalidArgumentError("PKCS7 block size out of range");
  // Always 1 to blocksize bytes: 20 bytes in blocks of 16 get 12 bytes of value 12, and 16 bytes
  // get a whole block of value 16.
  std::size_t padding = blocksize - data.size() % blocksize;
  Bytes out;
  out.reserve(data.size() + padding);
  out.assign(data.begin(), data.end());
  out.insert(out.end(), padding, static_cast<std::uint8_t>(padding));
  return out;
}

std::optional<Bytes> unpad(ByteView data, std::size_t blocksize) {
  if (data.empty() || data.size() % blocksize != 0) return std::nullopt;
  std::size_t padding = data.back();
  // Zero or over-long padding cannot come from pad.
  if (padding == 0 || padding > blocksize) return std::nullopt;
  auto tail = data.last(padding);
  if (!std::all_of(tail.begin(), tail.end(), [&](std::uint8_t b) { return b == padding; })) {
    return std::nullopt;
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(padding));
}

}  // namespace RNS::Cryptography::PKCS7
