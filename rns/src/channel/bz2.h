#pragma once

#include <cstddef>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

// One complete bzip2 stream of data at level 9 (the bytes Python's bz2.compress gives), or
// nullopt when it would not be shorter than max_size.
std::optional<Bytes> bz2_compress(ByteView data, std::size_t max_size);

// Inflates one complete bzip2 stream into out (replacing its contents). False when the input is
// not exactly one stream (damaged, truncated, or followed by more bytes) or inflates to more
// than max_size.
bool bz2_decompress(ByteView data, std::size_t max_size, Bytes& out);

}  // namespace RNS
