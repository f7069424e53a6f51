/*
 * Recognises URLs whose host is 32 hex digits followed by ".rns" and turns them into a destination
 * and a port, and turns such a site back into an origin string. The port comes from a ":port" left
 * in the host text, is replaced by the URL's own port when that is set, and defaults to 80.
 */
#include "meshlark/http/rns_site.h"

#include <charconv>
#include <string_view>

#include "meshlark/http/wire_text.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

namespace {

constexpr std::string_view kSuffix = ".rns";
constexpr std::size_t kHashDigits = 32;

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Only the whole text read as a number from 1 to 65535 is a port; "0", "80x" or an empty string
  // give none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool is_hex(std::string_view text) {
  // The host was lower-cased before this runs, so only lower-case hex digits are listed.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<RnsSite> rns_site(const URL& url) {
  if (!url.host) return std::nullopt;
  if (url.schema && to_lower_ascii(*url.schema) != "http") return std::nullopt;
  std::string host = to_lower_ascii(*url.host);
  std::optional<int> port;
  // The last colon is taken, so a port is cut off before the length and suffix check; a port that
  // does not parse rejects the whole URL.
  if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    port = parse_port(std::string_view(host).substr(colon + 1));
    if (!port) return std::nullopt;
    host.resize(colon);
  }
  if (url.port) port = *url.port;
  if (host.size() != kHashDigits + kSuffix.size() || !host.ends_with(kSuffix)) return std::nullopt;
  const std::string_view hash = std::string_view(host).substr(0, kHashDigits);
  if (!is_hex(hash)) return std::nullopt;
  return RnsSite{reticulum::bytes_from_hex(hash), port.value_or(80)};
}

std::string origin_of(const RnsSite& site) {
  // Port 80 is left out, matching the default rns_site assumes, so a site read from such an origin
  // gives back the same text.
  return "http://" + reticulum::hex(site.destination) + std::string(kSuffix) +
         (site.port == 80 ? "" : ":" + std::to_string(site.port));
}

}  // namespace meshlark
