#pragma once

#include <string>
#include <string_view>

#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/url.h"

namespace meshlark {

// An outgoing request. The request line carries the URL's path and query; a URL host becomes
// the "host" header (without the port).
class Request : public HttpSendTo {
 public:
  Request(std::string_view method, URL url, const HeaderPairs& headers = {}, Body body = {});

  [[nodiscard]] Bytes statusline() const override;

  std::string method;  // upper case
  URL url;
};

}  // namespace meshlark
