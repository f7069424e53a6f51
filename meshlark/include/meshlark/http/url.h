#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/io/bytes.h"

namespace meshlark {

// The seven parts of a URL, each optional (absent and empty differ). Nothing is validated,
// normalised or percent-coded. Build one by name: URL{.host = "example", .path = "/"}.
struct URL {
  std::optional<std::string> schema;
  std::optional<std::string> host;  // may carry ":port" when taken from a Host header
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  std::optional<std::string> userinfo;  // without the "@"

  // The present parts joined: schema "://", userinfo "@", host, ":" port, path, "?" query,
  // "#" fragment; nothing else is inserted.
  [[nodiscard]] std::string to_string() const;
  // The text form as UTF-8 bytes.
  [[nodiscard]] Bytes to_bytes() const;

  bool operator==(const URL&) const = default;
};

// Splits a request target in origin form ("/path?query#fragment"), absolute form
// ("schema://userinfo@host:port/path?query#fragment") or asterisk form ("*"). Parts are copied
// as bytes, undecoded. Throws InvalidValueError for any other or malformed target.
URL parse_url(std::string_view target);

}  // namespace meshlark
