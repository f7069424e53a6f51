#include "client/client_core.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "http/keep_alive.h"
#include "http/methods.h"
#include "meshlark/event.h"
#include "meshlark/http/wire_text.h"
#include "meshlark/reticulum/identity_store.h"
#include "reticulum/resource_bodies.h"

namespace meshlark {

namespace {

constexpr std::string_view kHostKey = "host";

// A body that can be sent again: a reader's bytes are gone once sent.
bool is_replayable(const Body& body) { return !std::holds_alternative<std::shared_ptr<Reader>>(body); }

// The link closed before the request was written, and no byte of an answer came.
class LinkLost : public std::runtime_error {
 public:
  LinkLost() : std::runtime_error("The link closed before the request was sent") {}
};

// The caller's handle on a response: dropping the last copy closes the stream; a response not
// read to its end leaves its link unfit for another request, so the link goes down.
struct ResponseHandle {
  ResponseHandle(std::shared_ptr<Exchange> exchange_in, std::shared_ptr<ClientLink> link_in)
      : exchange(std::move(exchange_in)), link(std::move(link_in)) {}
  ResponseHandle(const ResponseHandle&) = delete;
  ResponseHandle& operator=(const ResponseHandle&) = delete;
  ~ResponseHandle() {
    if (!exchange->response->message_complete()) link->abandon();
    exchange->response->close();
  }
  const std::shared_ptr<Exchange> exchange;
  const std::shared_ptr<ClientLink> link;
};

}  // namespace

ClientCore::ClientCore(Bytes destination_hash, int port, HttpClient::Options options)
    : _destination_hash(std::move(destination_hash)),
      _port(port),
      _options(std::move(options)),
      _identity_path(reticulum::identity_path_or_default(_options.identity_path)),
      _pool(std::make_shared<LinkPool>(_options.pool_size)) {}

ClientCore::~ClientCore() { close(); }

reticulum::Identity ClientCore::load_or_create_identity() {
  std::lock_guard lock(_identity_mutex);
  if (_identity) return *_identity;
  return reticulum::load_or_create_identity(_identity_path,
                                            [this](const reticulum::Identity& identity) { _identity = identity; });
}

std::shared_ptr<ClientLink> ClientCore::_open_link() {
  load_or_create_identity();
  reticulum::Stack& stack = reticulum::stack_or_default(_options.stack);
  const double connect_timeout = _options.connect_timeout.count();
  // A known path is used as it is: asking again would only make the server sign an announce.
  if (!reticulum::await_path(stack, _destination_hash, connect_timeout)) {
    throw PathNotFoundError("Timeout waiting for path to server");
  }
  const auto server_identity = reticulum::recall(stack, _destination_hash);
  if (!server_identity) throw IdentityNotRecalledError("Could not recall server identity");
  // The hash names one port of the server; a link to another would wait for nothing.
  if (reticulum::http_destination_hash(*server_identity, _port) != _destination_hash) {
    throw DestinationMismatchError("Destination " + reticulum::hex(_destination_hash) +
                                   " is not the server's HTTP port " + std::to_string(_port));
  }
  const auto destination = reticulum::http_destination(stack, *server_identity, reticulum::Destination::OUT, _port);

  auto established = std::make_shared<Event>();
  reticulum::Link link(
      destination, [established](reticulum::Link) { established->set(); },
      [pool = std::weak_ptr(_pool)](reticulum::Link) {
        if (auto held = pool.lock()) held->forget_closed();
      });
  if (!established->wait(connect_timeout)) {
    link.teardown();
    throw ConnectTimeoutError("Connection timeout");
  }
  auto release = [pool = std::weak_ptr(_pool)](const std::shared_ptr<ClientLink>& released, const Exchange& exchange,
                                               bool reusable, bool on_core) {
    if (auto held = pool.lock()) {
      held->give_back(released, reusable, exchange.idle_limit, on_core);
    } else if (on_core) {
      released->teardown_later();
    } else {
      released->teardown();
    }
  };
  try {
    return ClientLink::open(link, std::move(release));
  } catch (const std::exception&) {
    link.teardown();
    throw ConnectTimeoutError("Connection timeout");  // the link went down as it came up
  }
}

bool ClientCore::_await_settled(const ClientLink& link, Exchange& exchange) const {
  return wait_through_silence([&](std::optional<double> seconds) { return exchange.settled.wait(seconds); },
                              _options.request_timeout.count(), link.silence());
}

void ClientCore::connect() { _pool->add(_open_link(), true); }

std::pair<std::shared_ptr<ResponseIO>, std::shared_ptr<Exchange>> ClientCore::_exchange(
    const std::shared_ptr<ClientLink>& link, Request& request, bool keep_alive) {
  // The response is read from before any request byte leaves, so none of it is missed.
  auto exchange =
      link->begin(keep_alive, request.method, _options.request_timeout.count(), _options.read_timeout.count());
  auto handle = std::make_shared<ResponseHandle>(exchange, link);
  std::shared_ptr<ResponseIO> response(handle, exchange->response.get());
  // On a slow link the answer's body may come as one resource (reticulum/resource_bodies.h).
  if (reticulum::offers_resources(link->link())) {
    request.set_header(reticulum::resource_header, std::string(reticulum::resource_offer));
  } else {
    request.headers.erase(reticulum::resource_header);
  }
  const auto* upload = std::get_if<std::shared_ptr<Reader>>(&request.body());
  if (upload) link->uploading(*upload);
  try {
    reticulum::write_message(link->writer(), request,
                             keep_alive ? reticulum::AfterMessage::more : reticulum::AfterMessage::end_of_stream);
    if (upload) link->uploading(nullptr);
  } catch (const std::exception&) {
    if (upload) link->uploading(nullptr);
    const bool lost = link->closed();
    link->abandon();
    if (!lost) throw;
    // A server may answer and close before it has read the whole request: what it sent is
    // still delivered to the stream, whose reads then tell the caller how the exchange ended.
    // The stream settles (answered, or ended without an answer) once the core has offered it.
    (void)_await_settled(*link, *exchange);
    if (exchange->answered.load()) return {response, exchange};
    throw LinkLost();
  }
  link->request_done(exchange);
  return {response, exchange};
}

std::shared_ptr<ResponseIO> ClientCore::request(std::string_view path, std::string_view method,
                                                const std::optional<HeaderPairs>& headers, Body body) {
  HeaderPairs given = headers.value_or(HeaderPairs{});
  // The last Host entry in any case, as a mapping would hold it.
  const auto host = std::find_if(given.rbegin(), given.rend(),
                                 [](const auto& header) { return to_lower_ascii(header.first) == kHostKey; });
  const std::string host_name = host != given.rend() ? host->second : reticulum::hex(_destination_hash);
  // The caller's own Connection header decides; without one, the client asks to keep the link
  // when it keeps links at all.
  const bool keeps_link = keep_alive::ask_to_keep(given, _options.pool_size > 0);
  const bool retryable = is_idempotent(to_upper_ascii(method)) && is_replayable(body);
  Request message(method, URL{.host = host_name, .path = std::string(path)}, given, std::move(body));

  auto link = _pool->take();
  bool reused = link != nullptr && link->carried_requests();
  if (!link) {
    link = _open_link();
    _pool->add(link, false);
  }
  for (;;) {
    try {
      auto [response, exchange] = _exchange(link, message, keeps_link);
      if (!reused || !retryable) return response;
      // On a reused link the server may have let the link go as the request went out: wait for
      // the answer to begin, so that such a request can go again.
      if (!_await_settled(*link, *exchange)) {
        throw ReadTimeoutError("Timeout waiting for the status line");
      }
      if (exchange->answered.load()) return response;
    } catch (const LinkLost& lost) {
      if (!reused || !retryable) throw LinkClosedError(lost.what());
    }
    // The reused link ended before any byte of the answer: once more, on a new link.
    link = _open_link();
    _pool->add(link, false);
    reused = false;
  }
}

}  // namespace meshlark
