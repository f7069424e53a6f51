#include "meshlark/client/http_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "meshlark/compat/event.h"
#include "meshlark/reticulum/identity_store.h"

namespace meshlark {

namespace {

constexpr std::string_view kHostKey = "host";

// The caller's handle on a response: dropping the last copy closes the stream and stops reading
// the link, so a link thread held back by an unread body is released.
struct ResponseHandle {
  ResponseHandle(std::shared_ptr<ResponseIO> stream_in,
                 std::shared_ptr<reticulum::ChannelReader> reader_in)
      : stream(std::move(stream_in)), reader(std::move(reader_in)) {}
  ResponseHandle(const ResponseHandle&) = delete;
  ResponseHandle& operator=(const ResponseHandle&) = delete;
  ~ResponseHandle() {
    reader->close();
    stream->close();
  }
  const std::shared_ptr<ResponseIO> stream;
  const std::shared_ptr<reticulum::ChannelReader> reader;
};

}  // namespace

HttpClient::HttpClient(Bytes destination_hash, int port, std::optional<std::string> identity_path,
                       double connect_timeout, double request_timeout, double read_timeout,
                       reticulum::Stack* stack)
    : _destination_hash(std::move(destination_hash)),
      _port(port),
      _identity_path(reticulum::identity_path_or_default(identity_path)),
      _connect_timeout(connect_timeout),
      _request_timeout(request_timeout),
      _read_timeout(read_timeout),
      _stack(stack) {}

HttpClient::HttpClient(std::string_view destination_hash, int port,
                       std::optional<std::string> identity_path, double connect_timeout,
                       double request_timeout, double read_timeout, reticulum::Stack* stack)
    : HttpClient(reticulum::bytes_from_hex(destination_hash), port, std::move(identity_path),
                 connect_timeout, request_timeout, read_timeout, stack) {}

HttpClient::~HttpClient() { close(); }

reticulum::Identity HttpClient::_load_or_create_identity() {
  if (_identity) return *_identity;
  return reticulum::load_or_create_identity(
      _identity_path, [this](const reticulum::Identity& identity) { _identity = identity; });
}

void HttpClient::connect() {
  _load_or_create_identity();
  reticulum::Stack& stack = reticulum::stack_or_default(_stack);
  // A known path is used as it is: asking again would only make the server sign an announce.
  if (!reticulum::await_path(stack, _destination_hash, _connect_timeout)) {
    throw PathNotFoundError("Timeout waiting for path to server");
  }
  const auto server_identity = reticulum::recall(stack, _destination_hash);
  if (!server_identity) throw IdentityNotRecalledError("Could not recall server identity");
  // The hash names one port of the server; a link to another would wait for nothing.
  if (reticulum::http_destination_hash(*server_identity, _port) != _destination_hash) {
    throw DestinationMismatchError("Destination " + reticulum::hex(_destination_hash) +
                                   " is not the server's HTTP port " + std::to_string(_port));
  }
  const auto destination =
      reticulum::http_destination(stack, *server_identity, reticulum::Destination::OUT, _port);

  auto established = std::make_shared<Event>();
  _link.emplace(destination, [established](reticulum::Link) { established->set(); });
  _link_used = false;
  if (established->wait(_connect_timeout)) return;
  if (_link) {
    _link->teardown();
    _link.reset();
  }
  throw ConnectTimeoutError("Connection timeout");
}

void HttpClient::close() {
  if (!_link) return;
  auto link = *std::exchange(_link, std::nullopt);
  link.teardown();
}

std::shared_ptr<ResponseIO> HttpClient::request(std::string_view path, std::string_view method,
                                                const std::optional<HeaderPairs>& headers,
                                                Body body) {
  if (_link && _link_used) close();
  if (!_link) connect();
  if (!_link) throw NotConnectedError("Not connected");
  const HeaderPairs given = headers.value_or(HeaderPairs{});
  // The last "host" entry, as a mapping would hold it.
  const auto host = std::find_if(given.rbegin(), given.rend(),
                                 [](const auto& header) { return header.first == kHostKey; });
  Request message(method,
                  URL{.host = host != given.rend() ? host->second : reticulum::hex(_destination_hash),
                      .path = std::string(path)},
                  given, std::move(body));
  return _send_request(message);
}

std::shared_ptr<ResponseIO> HttpClient::get(std::string_view path,
                                            const std::optional<HeaderPairs>& headers) {
  return request(path, "GET", headers);
}

std::shared_ptr<ResponseIO> HttpClient::delete_(std::string_view path,
                                                const std::optional<HeaderPairs>& headers) {
  return request(path, "DELETE", headers);
}

std::shared_ptr<ResponseIO> HttpClient::post(std::string_view path, Body body,
                                             const std::optional<HeaderPairs>& headers) {
  return request(path, "POST", headers, std::move(body));
}

std::shared_ptr<ResponseIO> HttpClient::put(std::string_view path, Body body,
                                            const std::optional<HeaderPairs>& headers) {
  return request(path, "PUT", headers, std::move(body));
}

std::shared_ptr<ResponseIO> HttpClient::_send_request(Request& request) {
  if (!_link) throw NotConnectedError("Not connected");
  const reticulum::Channel channel = _link->get_channel();
  auto writer = reticulum::create_writer(channel);
  auto stream = std::make_shared<ResponseIO>(request.method);
  stream->set_timeouts(_request_timeout, _read_timeout);
  // In place before any request byte leaves, so no response byte is missed.
  auto reader = reticulum::create_reader(
      channel, [stream](std::size_t ready, reticulum::ChannelReader& channel_reader) {
        if (ready == 0) {
          channel_reader.close();
          stream->finish();  // a response cut short fails the caller's next read
          return;
        }
        try {
          // What follows the response on the link is not part of it and is left unread.
          (void)stream->write(channel_reader.read(ready));
        } catch (const std::exception&) {
          // A response that is not HTTP: the stream has ended with the error, which reaches
          // the caller from its accessors and reads. Nothing more of the link is read.
          channel_reader.close();
          return;
        }
        stream->flush();
      });
  _link_used = true;
  auto handle = std::make_shared<ResponseHandle>(stream, std::move(reader));
  try {
    reticulum::write_message(*writer, request, reticulum::AfterMessage::end_of_stream);
  } catch (const std::runtime_error&) {
    // A server may answer and close before it has read the whole request: what it sent is
    // still delivered to the stream, whose reads then tell the caller how the exchange ended.
    if (_link->status() != reticulum::Link::CLOSED) throw;
  }
  return {handle, stream.get()};
}

}  // namespace meshlark
