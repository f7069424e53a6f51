/*
 * Keeps one HttpClient per Reticulum site in a most-recently-used list and sends each request
 * through the client for its site. `_client_for` looks a site up under the mutex: a hit is moved
 * to the front, and a miss makes a new client at the front and drops the back entry once the list
 * is longer than `max_sites`. `send` bundles the client and its response in one shared block, so
 * whoever holds the response also keeps the client alive.
 */
#include "gateway/rns_upstream.h"

#include <algorithm>

namespace meshlark::gateway {

std::shared_ptr<HttpClient> RnsUpstream::_client_for(const RnsSite& site) {
  std::lock_guard lock(_mutex);
  const auto found =
      std::find_if(_clients.begin(), _clients.end(), [&](const auto& entry) { return entry.first == site; });
  if (found != _clients.end()) {
    // splice relinks the node without copying it, so `found` still points at it afterwards.
    _clients.splice(_clients.begin(), _clients, found);
    return found->second;
  }
  // Nothing is opened here: the client connects on its first request.
  _clients.emplace_front(site, std::make_shared<HttpClient>(site.destination, site.port, _options.identity_path,
                                                            _options.connect_timeout, _options.request_timeout,
                                                            _options.read_timeout, _options.stack));
  // With `max_sites` of 32, the 33rd distinct site drops the least recently used; only the list's
  // reference goes, and any response still holding that client keeps it.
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
  // Aliasing constructor: the pointer shows the response but owns the whole Exchange, so the
  // client is released only with the last copy of the response.
  return {std::move(exchange), response};
}

}  // namespace meshlark::gateway
