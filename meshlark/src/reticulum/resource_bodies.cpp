/*
 * Decides when a body goes as one Reticulum resource, and sends it. The slow-link test reads the
 * link's measured round trip, and the header tests look for one exact value among a header's
 * values. take_resource_body turns a reader body of known length into bytes. send_resource blocks
 * on a promise that the resource's completion callback fulfils.
 */
#include "reticulum/resource_bodies.h"

#include <future>
#include <variant>

#include "meshlark/errors.h"
#include "rns/resource.h"

namespace meshlark::reticulum {

namespace {

bool has_value(const HeaderMap& headers, std::string_view name, std::string_view value) {
  const auto* values = headers.find(name);
  if (values == nullptr) return false;
  for (const auto& given : *values) {
    if (given == value) return true;
  }
  return false;
}

}  // namespace

// A link with no round-trip measurement yet counts as 0 s, so it is not offered resources.
bool offers_resources(const Link& link) { return link.rtt().value_or(0.0) >= resource_min_rtt; }

bool request_offers_resources(const HeaderMap& request_headers) {
  return has_value(request_headers, resource_header, resource_offer);
}

bool answer_body_by_resource(const HeaderMap& response_headers) {
  return has_value(response_headers, resource_header, resource_answer);
}

std::optional<ByteView> take_resource_body(HttpSendTo& message) {
  // Within bounds means at least resource_min_body (1024) bytes and at most
  // RNS::Resource::MAX_EFFICIENT_SIZE.
  const auto fits = [](std::size_t size) { return size >= resource_min_body && size <= RNS::Resource::MAX_EFFICIENT_SIZE; };
  if (const auto* reader = std::get_if<std::shared_ptr<Reader>>(&message.body()); reader != nullptr && *reader) {
    const auto length = (*reader)->length();
    if (!length || !fits(*length)) return std::nullopt;
    Bytes whole;
    whole.reserve(*length);
    while (whole.size() < *length) {
      // Asks for at most 64 KiB per read; e.g. a length of 150000 reads 65536, 65536, then 18928.
      const Bytes piece = (*reader)->read(static_cast<std::ptrdiff_t>(std::min<std::size_t>(*length - whole.size(), 65536)));
      if (piece.empty()) throw RuntimeError("The body ended short of its length");
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
    // Drops any bytes a reader returned beyond what was asked.
    whole.resize(*length);
    message.body(std::move(whole));
  }
  const auto* bytes = std::get_if<Bytes>(&message.body());
  if (bytes == nullptr || !fits(bytes->size())) return std::nullopt;
  return ByteView(*bytes);
}

ResourceOutcome send_resource(Link& link, ByteView data) {
  // The promise is shared with the callback, so it lives until the callback has run.
  auto concluded = std::make_shared<std::promise<std::uint8_t>>();
  auto outcome = concluded->get_future();
  try {
    RNS::Resource resource(data, link, [concluded](RNS::Resource done) { concluded->set_value(done.status()); });
  } catch (const std::exception&) {
    return ResourceOutcome::failed;  // the link closed meanwhile
  }
  switch (outcome.get()) {
    case RNS::Resource::COMPLETE:
      return ResourceOutcome::delivered;
    case RNS::Resource::REJECTED:
      return ResourceOutcome::refused;
    default:
      return ResourceOutcome::failed;
  }
}

}  // namespace meshlark::reticulum
