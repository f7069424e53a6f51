#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/client_link.h"
#include "client/link_pool.h"
#include "meshlark/client/http_client.h"

namespace meshlark {

// What HttpClient is: its destination, settings and identity, its pool of links, and the
// sending of requests on them. Thread-safe.
class ClientCore {
 public:
  ClientCore(Bytes destination_hash, int port, HttpClient::Options options);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  void connect();
  void close() { _pool->close_all(); }
  [[nodiscard]] bool is_connected() const { return _pool->holds_links(); }
  std::shared_ptr<ResponseIO> request(std::string_view path, std::string_view method,
                                      const std::optional<HeaderPairs>& headers, Body body);
  [[nodiscard]] const HttpClient::Options& options() const noexcept { return _options; }
  reticulum::Identity load_or_create_identity();

 private:
  // A new link to the server, up and open (see HttpClient::connect for its failures).
  std::shared_ptr<ClientLink> _open_link();
  // Writes the request on the link and returns its response stream with its exchange.
  std::pair<std::shared_ptr<ResponseIO>, std::shared_ptr<Exchange>> _exchange(
      const std::shared_ptr<ClientLink>& link, Request& request, bool keep_alive);
  // Waits for the exchange to settle (its answer began, or the link's stream ended) within the
  // request time-out of the link's silence: a request still on its way is not given up.
  bool _await_settled(const ClientLink& link, Exchange& exchange) const;

  const Bytes _destination_hash;
  const int _port;
  const HttpClient::Options _options;
  const std::string _identity_path;
  std::mutex _identity_mutex;
  std::optional<reticulum::Identity> _identity;
  std::shared_ptr<LinkPool> _pool;
};

}  // namespace meshlark
