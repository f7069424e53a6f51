#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meshlark/client/http_client.h"
#include "meshlark/http/message_stream.h"
#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/rns_site.h"
#include "meshlark/http/url.h"
#include "meshlark/io/bytes.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark::gateway {

// Sends the gateway's requests over Reticulum. Everything that opens links for the proxy goes
// through here. One HttpClient per site carries all of the proxy's requests to it, so a page's
// resources travel on the links that client keeps instead of a new link each. The clients of
// the sites used least lately are let go beyond `max_sites`; a response still being read keeps
// its client, and so its link, until it is dropped. Thread-safe.
class RnsUpstream {
 public:
  struct Options {
    std::optional<std::string> identity_path;
    double connect_timeout = 30.0;
    double request_timeout = 60.0;
    double read_timeout = 30.0;
    reticulum::Stack* stack = nullptr;
    std::size_t max_sites = 32;
  };

  explicit RnsUpstream(Options options) : _options(std::move(options)) {}

  // Sends the request and returns its response stream once the request has left (its body
  // read to the end). TransportError when the site cannot be reached; errors of the body pass
  // out unchanged.
  [[nodiscard]] std::shared_ptr<ResponseIO> send(const RnsSite& site, std::string_view method,
                                                 std::string_view target, const HeaderPairs& headers,
                                                 Body body);

 private:
  std::shared_ptr<HttpClient> _client_for(const RnsSite& site);

  const Options _options;
  std::mutex _mutex;
  // Most recently used first.
  std::list<std::pair<RnsSite, std::shared_ptr<HttpClient>>> _clients;
};

}  // namespace meshlark::gateway
