#include "meshlark/http/url.h"

#include <algorithm>
#include <charconv>

#include "meshlark/errors.h"

namespace meshlark {

// Each part is written only when set, so a URL holding only a path and a query comes out as
// "/p?q".
std::string URL::to_string() const {
  std::string text;
  if (schema) text.append(*schema).append("://");
  if (userinfo) text.append(*userinfo).append("@");
  if (host) text.append(*host);
  if (port) text.append(":").append(std::to_string(*port));
  if (path) text.append(*path);
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

Bytes URL::to_bytes() const { return meshlark::to_bytes(to_string()); }

namespace {

[[noreturn]] void reject(std::string_view target, std::string_view why) {
  throw InvalidValueError("Invalid request target (" + std::string(why) +
                          "): " + std::string(target));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Space and control characters never belong in a request target.
bool is_forbidden(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes up to 0x20 cover space and the C0 controls; bytes from 0x80 up pass.
  return byte <= 0x20 || byte == 0x7f;
}

// Length of a scheme name (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )) followed by
// "://", or 0 when the target does not start with one.
std::size_t scheme_length(std::string_view target) {
  if (target.empty() || !is_alpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i : 0;
}

// Fills path, query and fragment from the part of the target that follows the authority.
void split_path(std::string_view rest, URL& url) {
  // The fragment is cut off first, so a "?" inside it stays there: "/a#b?c" has the fragment "b?c"
  // and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.empty()) url.path = std::string(rest);
}

void split_authority(std::string_view target, std::string_view authority, URL& url) {
  // The last "@" ends the userinfo, so any earlier "@" stays part of the userinfo.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 literal keeps its brackets, so the text form stays a valid authority.
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" the closing bracket is at 4, so the host is "[::1]" and ":8080" remains.
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) reject(target, "unclosed IPv6 literal");
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  const std::string_view host = authority.substr(0, host_end);
  const std::string_view after_host = authority.substr(host_end);
  if (host.empty()) reject(target, "no host");
  url.host = std::string(host);
  if (after_host.empty()) return;
  if (after_host[0] != ':') reject(target, "text after the host");
  const std::string_view digits = after_host.substr(1);
  std::uint16_t port = 0;
  // Parsing into uint16_t makes a value above 65535, such as "99999", fail with an out-of-range
  // error; a sign or trailing text is rejected as well.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    reject(target, "bad port");
  }
  url.port = port;
}

}  // namespace

URL parse_url(std::string_view target) {
  if (target.empty()) reject(target, "empty");
  // Checked over the whole target before any split, so no part of the result can hold a space or
  // control byte.
  if (std::any_of(target.begin(), target.end(), is_forbidden)) {
    reject(target, "space or control character");
  }
  URL url;
  if (target == "*") {
    url.path = "*";
  } else if (target.starts_with('/')) {
    split_path(target, url);
  } else if (const std::size_t length = scheme_length(target); length > 0) {
    url.schema = std::string(target.substr(0, length));
    const std::string_view rest = target.substr(length + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    split_authority(target, rest.substr(0, authority_end), url);
    split_path(rest.substr(authority_end), url);
  } else {
    reject(target, "neither a path nor an absolute URL");
  }
  return url;
}

}  // namespace meshlark
