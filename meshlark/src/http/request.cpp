#include "meshlark/http/request.h"

#include <string>
#include <vector>

#include "meshlark/http/wire_text.h"

namespace meshlark {

namespace {
constexpr std::string_view kHost = "host";
}  // namespace

Request::Request(std::string_view method, URL url, const HeaderPairs& headers, Body body)
    : HttpSendTo(std::move(body), headers), method(to_upper_ascii(method)), url(std::move(url)) {
  // The host only; a port of the URL does not go into the header. It replaces a Host the
  // caller gave in any case: a request with two is refused.
  if (this->url.host) {
    std::vector<std::string> other_spellings;
    for (const auto& entry : this->headers) {
      if (entry.name != kHost && to_lower_ascii(entry.name) == kHost) other_spellings.push_back(entry.name);
    }
    for (const auto& name : other_spellings) this->headers.erase(name);
    set_header(kHost, *this->url.host);
  }
}

Bytes Request::statusline() const {
  // The target is the path and query; the fragment never reaches the wire.
  const std::string target = URL{.path = url.path, .query = url.query}.to_string();
  _check_line_text("Method", method);
  _check_line_text("Request target", target);
  const std::string line = method + " " + target + " HTTP/1.1\r\n";
  check_encodable(line);
  return to_bytes(line);
}

bool Request::_bodyless() const noexcept {
  return std::holds_alternative<std::monostate>(body()) && !headers.contains("content-length") &&
         !headers.contains("transfer-encoding");
}

}  // namespace meshlark
