#pragma once

#include <string>
#include <string_view>

#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/url.h"

namespace meshlark {

// An outgoing request. The request line carries the URL's path and query; a URL host becomes
// the "host" header (without the port). A request without a body is sent as its head alone.
class Request : public HttpSendTo {
 public:
  Request(std::string_view method, URL url, const HeaderPairs& headers = {}, Body body = {});

  [[nodiscard]] Bytes statusline() const override;

  std::string method;  // upper case
  URL url;

 protected:
  // A request without a body, and without framing headers of the caller's, is its head alone:
  // unlike a response, a request has no body unless its head announces one.
  [[nodiscard]] bool _bodyless() const noexcept override;
};

}  // namespace meshlark
