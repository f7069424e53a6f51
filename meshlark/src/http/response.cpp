/*
 * Builds the status line of an outgoing HTTP/1.1 response and decides when a response is sent
 * without a body. The reason phrase is the caller's when one is given, else it is looked up by
 * status in a fixed table, with "Unknown" for codes the table lacks. The phrase is checked for CR,
 * LF and NUL, and the whole line for encodability, before it becomes bytes.
 */
#include "meshlark/http/response.h"

#include <algorithm>
#include <array>
#include <utility>

#include "meshlark/http/wire_text.h"

namespace meshlark {

namespace {
constexpr std::array<std::pair<int, std::string_view>, 26> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
}};
constexpr std::string_view kUnknown = "Unknown";
}  // namespace

// A linear search over the table; a code it does not list, such as 418, gets "Unknown".
std::string_view Response::reason_text(int status) {
  const auto it = std::find_if(kReasons.begin(), kReasons.end(),
                               [status](const auto& row) { return row.first == status; });
  return it == kReasons.end() ? kUnknown : it->second;
}

// A missing reason is stored as empty, which reason_phrase reads as "use the table", so an
// explicitly empty reason also gets the table's phrase.
Response::Response(int status, std::optional<std::string> reason, const HeaderPairs& headers,
                   Body body)
    : HttpSendTo(std::move(body), headers), status(status), reason(std::move(reason).value_or("")) {}

std::string_view Response::reason_phrase() const {
  return reason.empty() ? reason_text(status) : std::string_view(reason);
}

Bytes Response::statusline() const {
  const std::string_view phrase = reason_phrase();
  // The caller's reason may hold any text, so it is checked before being joined into the line.
  // Example: status 404 with no reason gives "HTTP/1.1 404 Not Found\r\n".
  _check_line_text("Reason phrase", phrase);
  const std::string line =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) + "\r\n";
  check_encodable(line);
  return to_bytes(line);
}

// Any 1xx, 204 or 304 response sends its head alone, whatever body or length headers were set on
// it.
bool Response::_bodyless() const noexcept {
  return status < 200 || status == 204 || status == 304;
}

}  // namespace meshlark
