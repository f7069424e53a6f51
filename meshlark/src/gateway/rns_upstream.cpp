#include "gateway/rns_upstream.h"

#include <algorithm>
#include <charconv>

#include "meshlark/http/wire_text.h"

namespace meshlark::gateway {

namespace {

constexpr std::string_view kSuffix = ".rns";
constexpr std::size_t kHashDigits = 32;

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<RnsSite> rns_site(const URL& url) {
  if (!url.host) return std::nullopt;
  if (url.schema && to_lower_ascii(*url.schema) != "http") return std::nullopt;
  std::string host = to_lower_ascii(*url.host);
  std::optional<int> port;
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

std::shared_ptr<HttpClient> RnsUpstream::_client_for(const RnsSite& site) {
  std::lock_guard lock(_mutex);
  const auto found =
      std::find_if(_clients.begin(), _clients.end(), [&](const auto& entry) { return entry.first == site; });
  if (found != _clients.end()) {
    _clients.splice(_clients.begin(), _clients, found);
    return found->second;
  }
  // Nothing is opened here: the client connects on its first request.
  _clients.emplace_front(site, std::make_shared<HttpClient>(site.destination, site.port, _options.identity_path,
                                                            _options.connect_timeout, _options.request_timeout,
                                                            _options.read_timeout, _options.stack));
  if (_clients.size() > _options.max_sites) _clients.pop_back();
  return _clients.front().second;
}

std::shared_ptr<ResponseIO> RnsUpstream::send(const RnsSite& site, std::string_view method,
                                              std::string_view target, const HeaderPairs& headers,
                                              Body body) {
  // The response holds its client: a client let go meanwhile still carries it to its end.
  struct Exchange {
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<ResponseIO> response;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->client = _client_for(site);
  exchange->response = exchange->client->request(target, method, headers, std::move(body));
  ResponseIO* const response = exchange->response.get();
  return {std::move(exchange), response};
}

}  // namespace meshlark::gateway
