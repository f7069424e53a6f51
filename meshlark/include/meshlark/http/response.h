#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshlark/http/outgoing_message.h"

namespace meshlark {

// An outgoing response. The status line carries the reason given (at construction or by
// setting `reason`), else the standard phrase of the status as it is when the line is written,
// so a handler that changes `status` gets the phrase that goes with it.
class Response : public HttpSendTo {
 public:
  // The standard phrase for the code, or "Unknown".
  [[nodiscard]] static std::string_view reason_text(int status);

  explicit Response(int status, std::optional<std::string> reason = std::nullopt,
                    const HeaderPairs& headers = {}, Body body = {});

  // Appends a header value, as add_header.
  void header(std::string_view name, std::string value) { add_header(name, std::move(value)); }

  [[nodiscard]] Bytes statusline() const override;
  // The phrase the status line carries now.
  [[nodiscard]] std::string_view reason_phrase() const;

  int status;
  std::string reason;  // empty: the standard phrase of `status`

 protected:
  // Interim (1xx), 204 No Content and 304 Not Modified responses never carry a body.
  [[nodiscard]] bool _bodyless() const noexcept override;
};

}  // namespace meshlark
