#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/http/header_map.h"

// The headers by which the two ends of a link agree to carry another request on it: a client
// that wants to keep the link sends `connection: keep-alive`; a server that will read another
// request answers `connection: keep-alive` and `keep-alive: timeout=N, max=M`, else
// `connection: close`. Peers that know none of this send and read neither, and carry one
// request per link.
namespace meshlark::connection {

inline constexpr std::string_view header = "connection";
inline constexpr std::string_view keep_alive_header = "keep-alive";
inline constexpr std::string_view keep_alive = "keep-alive";
inline constexpr std::string_view close = "close";

// Whether the Connection header names the token. Header names and tokens are compared without
// regard to case, so this serves received heads (lower-case names) and outgoing ones alike.
bool has_token(const HeaderMap& headers, std::string_view token);
// Whether the message carries a Connection header at all.
bool present(const HeaderMap& headers);

// What a server's keep-alive header promises: how long it keeps the link idle, and how many
// more requests it reads on it. A term absent, or one that does not parse, is left empty.
struct KeepAliveTerms {
  std::optional<std::chrono::duration<double>> timeout;
  std::optional<std::size_t> max;
};
KeepAliveTerms keep_alive_terms(const HeaderMap& headers);
// "timeout=N, max=M", the time-out in whole seconds, rounded down: a client never counts on
// more time than the server gives.
std::string keep_alive_value(std::chrono::duration<double> timeout, std::size_t max);

}  // namespace meshlark::connection
