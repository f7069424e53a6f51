#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "meshlark/http/message_stream.h"
#include "meshlark/http/outgoing_message.h"
#include "reticulum/stack_operations.h"

// Bodies carried as one Reticulum resource between meshlark peers on slow links. A link whose
// round trip is long sends one channel message at a time and waits for its proof; a resource
// moves a window of parts the receiver keeps full, compressed as a whole, with one proof.
//
// The client offers it per request ("rns-resource: 1"), only on slow links. A server that takes
// the offer sends the head on the stream as always, saying "rns-resource: body" beside the
// content length, and the body as one resource of exactly that many bytes; the client feeds the
// assembled bytes to the response's parser as if they had come on the stream. Peers that never
// offer (reference-stack peers, meshlark on fast links) get exactly what they got before.
namespace meshlark::reticulum {

inline constexpr std::string_view resource_header = "rns-resource";
inline constexpr std::string_view resource_offer = "1";
inline constexpr std::string_view resource_answer = "body";

// Links with a round trip at least this long (seconds) are slow enough for the offer: the
// channel's window there stays small, and its pacing costs a round trip per few messages.
inline constexpr double resource_min_rtt = 0.5;
// Bodies shorter than this fit a couple of stream messages: the stream carries them as well.
inline constexpr std::size_t resource_min_body = 1024;

// Whether a client offers resources on this link.
bool offers_resources(const Link& link);
// Whether a request offered resources.
bool request_offers_resources(const HeaderMap& request_headers);
// Whether an answer's head says its body follows as a resource.
bool answer_body_by_resource(const HeaderMap& response_headers);

// Takes the body of a message the server may send as a resource, whole: a byte body, or a reader
// that names its length (a file, a proxied answer), within the bounds; the message then holds
// it as bytes. Empty, the message untouched, for any other body. A reader that ends short of
// its length throws RuntimeError.
std::optional<ByteView> take_resource_body(HttpSendTo& message);

enum class ResourceOutcome { delivered, refused, failed };
// Sends bytes as one resource on the link and waits until the peer proved them, refused them or
// the transfer failed (the resource's own time-outs bound the wait). Blocks the calling thread,
// never the stack's.
ResourceOutcome send_resource(Link& link, ByteView data);

}  // namespace meshlark::reticulum
