#pragma once

#include <optional>
#include <string>

#include "meshlark/io/bytes.h"
#include "meshlark/http/url.h"

namespace meshlark {

// A site on Reticulum as a URL names it: "http://<32 hex digits>.rns[:PORT]/...", the
// destination hash of the server's "HTTP" + PORT destination (port 80 when not given).
struct RnsSite {
  Bytes destination;
  int port = 80;
  bool operator==(const RnsSite&) const = default;
};

// The site a URL names, or std::nullopt for any other host (or a scheme other than http). The
// host may carry the port (from a Host header, "<hash>.rns:8080"); a port in the URL wins.
std::optional<RnsSite> rns_site(const URL& url);

// "http://<hash>.rns" with ":PORT" unless the port is 80.
std::string origin_of(const RnsSite& site);

}  // namespace meshlark
