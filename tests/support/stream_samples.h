#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "rns/bytes.h"

namespace testing_support {

// Bytes bzip2 cannot shrink, the same for a given seed.
inline RNS::Bytes random_bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 generator(seed);
  RNS::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// Numbered lines of text: compresses well, but not to nothing.
inline RNS::Bytes text_bytes(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "Reticulum buffer test line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog.\n";
  }
  text.resize(size);
  return RNS::to_bytes(text);
}

}  // namespace testing_support
