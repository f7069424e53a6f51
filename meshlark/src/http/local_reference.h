#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshlark {

// A reference to a path on the server that answers ("/a/b/?q"), for Location and
// Content-Location. Leading slashes collapse to one: "//x/" would be read as the address of
// another host, x, and send the client there.
inline std::string local_reference(std::string_view path, const std::optional<std::string>& query = std::nullopt,
                                   const std::optional<std::string>& fragment = std::nullopt) {
  const auto first = path.find_first_not_of('/');
  std::string reference = "/" + std::string(first == std::string_view::npos ? "" : path.substr(first));
  if (query) reference += "?" + *query;
  if (fragment) reference += "#" + *fragment;
  return reference;
}

}  // namespace meshlark
