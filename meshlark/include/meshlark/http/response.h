#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshlark/http/outgoing_message.h"

namespace meshlark {

// An outgoing response. The reason phrase is settled at construction: changing `status`
// afterwards changes the code on the status line but not the phrase.
class Response : public HttpSendTo {
 public:
  // The standard phrase for the code, or "Unknown".
  [[nodiscard]] static std::string_view reason_text(int status);

  explicit Response(int status, std::optional<std::string> reason = std::nullopt,
                    const HeaderPairs& headers = {}, Body body = {});

  // Appends a header value, as add_header.
  void header(std::string_view name, std::string value) { add_header(name, std::move(value)); }

  [[nodiscard]] Bytes statusline() const override;

  int status;
  std::string reason;

 protected:
  // Interim (1xx), 204 No Content and 304 Not Modified responses never carry a body.
  [[nodiscard]] bool _bodyless() const noexcept override;
};

}  // namespace meshlark
