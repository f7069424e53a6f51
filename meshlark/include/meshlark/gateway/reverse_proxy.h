#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "meshlark/server/handler.h"

namespace meshlark::gateway {

struct ReverseProxyOptions {
  // How long connecting to the web server may take.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // How long the web server may stay silent: before its response head, and between pieces of
  // its body; also how long it may leave a request unread.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // How many connections to the web server are kept open for later requests (0: one
  // connection per request).
  std::size_t kept_connections = 4;
};

// A handler that publishes an ordinary web server: each request goes to `origin`
// ("http://HOST[:PORT]", port 80 by default) and its response comes back, both bodies streamed
// while they arrive (neither is ever held whole). Connections to the server are kept for later
// requests while it keeps them open. Hop-by-hop headers are removed both ways; the Host header
// passes through as the Reticulum client sent it, so the server writes links that work for
// that client, and a Location or Content-Location that names the server's own address is
// turned into a reference from the path on, which leads through the published site. A server
// that cannot be reached, or does not answer properly, gives 502; one that stays silent, 504;
// those pages name no address behind the site. Register it as the default handler:
// HttpServer::set_default_handler(reverse_proxy("http://127.0.0.1:8000")).
//
// InvalidValueError when `origin` is not an http URL with a host and no path.
HandlerType reverse_proxy(std::string_view origin, ReverseProxyOptions options = {});

}  // namespace meshlark::gateway
