#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshlark/http/header_map.h"
#include "meshlark/http/outgoing_message.h"
#include "meshlark/http/parser.h"

// Whether a connection carries another message after this one: decided here, for the server,
// the client and both proxies, from the parser's reading of what was received (its version,
// Connection tokens and framing) and from the headers of what is sent.
//
// On links, keeping them is an extension that peers answering one request per link (reference
// peers) never see: a client that wants its link kept says `connection: keep-alive`; a server
// that will read another request answers `connection: keep-alive` and `keep-alive: timeout=N,
// max=M`, else `connection: close`. A request that names neither gets the answer it always got.
namespace meshlark::keep_alive {

inline constexpr std::string_view connection_header = "connection";
inline constexpr std::string_view keep_alive_header = "keep-alive";
inline constexpr std::string_view keep_alive_token = "keep-alive";
inline constexpr std::string_view close_token = "close";

// The tokens the Connection fields of a header map list, lower-cased, in order: the one reading
// of a Connection header this library makes itself (for what it sends, and for the hop-by-hop
// names a proxy drops); what it receives the parser reads.
std::vector<std::string> connection_tokens(const HeaderMap& headers);

// What becomes of a server's link after an answer.
enum class LinkFate {
  kept,    // the next request is read
  unread,  // nothing more is read; the peer ends the link, as peers that predate keep-alive do
  ended,   // the answer said `connection: close`: the server ends the link once it was delivered
};

// What the server knows of its link when it answers.
struct ServerTerms {
  // Whether this answer could leave the link fit for another request at all: the request was
  // read whole and the server runs, and the answer is not a refusal.
  bool reusable = false;
  std::size_t requests_left = 0;                 // after this one
  std::chrono::duration<double> idle_timeout{};  // for the next request
};

// Sets the Connection and Keep-Alive headers of an answer to a request whose head was read as
// `request` (nullptr: no head came), and returns the link's fate. Only a request that named the
// link's fate gets an answer that does; a handler's own `connection: close` stands.
LinkFate settle_answer(const MessageFraming* request, HttpSendTo& answer, const ServerTerms& terms);

// The client's side: whether a request with the caller's headers asks to keep its link. Without
// a Connection header of the caller's, the client asks when it keeps links at all, and adds the
// header saying so.
bool ask_to_keep(HeaderPairs& headers, bool client_keeps_links);

// How long a link may wait idle for its next request after a whole answer, given its round-trip
// time: a little less than the server promised, so a request never meets the server's closing
// on the way; std::nullopt when the answer does not let the link carry another request.
std::optional<std::chrono::duration<double>> reuse_limit(const MessageFraming& answer, const HeaderMap& headers,
                                                         double round_trip);

// The proxies' browser side: whether the browser's connection carries another request after
// the answer to this one. An HTTP/1.0 client's connection ends with its answer.
bool browser_connection_persists(const MessageFraming& request, HttpVersion version);

}  // namespace meshlark::keep_alive
