/*
 * HttpClient is a thin front whose public methods each forward to a ClientCore it owns, which
 * holds the pool, identity and sending. Constructors that take a hex destination decode it with
 * bytes_from_hex, and those that take plain seconds build Options through options_in_seconds; all
 * of them end in the first constructor. The verb helpers only fix the method name and hand
 * everything else to request.
 */
#include "meshlark/client/http_client.h"

#include "client/client_core.h"

namespace meshlark {

namespace {
// Turns plain seconds into the duration fields of Options; a request_timeout of 30 becomes
// duration<double>(30), one second per unit. Fields not named here keep their default
// initializers.
HttpClient::Options options_in_seconds(std::optional<std::string> identity_path, double connect_timeout,
                                       double request_timeout, double read_timeout, reticulum::Stack* stack) {
  return HttpClient::Options{.identity_path = std::move(identity_path),
                             .connect_timeout = std::chrono::duration<double>(connect_timeout),
                             .request_timeout = std::chrono::duration<double>(request_timeout),
                             .read_timeout = std::chrono::duration<double>(read_timeout),
                             .stack = stack};
}
}  // namespace

// The core sits behind a unique_ptr, so the client itself is movable only if its header allows it,
// and copying is ruled out by ClientCore.
HttpClient::HttpClient(Bytes destination_hash, int port, Options options)
    : _core(std::make_unique<ClientCore>(std::move(destination_hash), port, std::move(options))) {}

HttpClient::HttpClient(std::string_view destination_hash, int port, Options options)
    : HttpClient(reticulum::bytes_from_hex(destination_hash), port, std::move(options)) {}

HttpClient::HttpClient(Bytes destination_hash, int port, std::optional<std::string> identity_path,
                       double connect_timeout, double request_timeout, double read_timeout, reticulum::Stack* stack)
    : HttpClient(std::move(destination_hash), port,
                 options_in_seconds(std::move(identity_path), connect_timeout, request_timeout, read_timeout, stack)) {}

// Both conversions at once: the hex string is decoded and the seconds become Options before the
// first constructor runs.
HttpClient::HttpClient(std::string_view destination_hash, int port, std::optional<std::string> identity_path,
                       double connect_timeout, double request_timeout, double read_timeout, reticulum::Stack* stack)
    : HttpClient(reticulum::bytes_from_hex(destination_hash), port,
                 options_in_seconds(std::move(identity_path), connect_timeout, request_timeout, read_timeout, stack)) {}

// Defaulted here, where ClientCore is a complete type, as unique_ptr needs to destroy it.
HttpClient::~HttpClient() = default;

void HttpClient::connect() { _core->connect(); }
void HttpClient::close() { _core->close(); }
bool HttpClient::is_connected() const { return _core->is_connected(); }
const HttpClient::Options& HttpClient::options() const noexcept { return _core->options(); }
reticulum::Identity HttpClient::_load_or_create_identity() { return _core->load_or_create_identity(); }

std::shared_ptr<ResponseIO> HttpClient::request(std::string_view path, std::string_view method,
                                                const std::optional<HeaderPairs>& headers, Body body) {
  return _core->request(path, method, headers, std::move(body));
}

std::shared_ptr<ResponseIO> HttpClient::get(std::string_view path, const std::optional<HeaderPairs>& headers) {
  // No body is passed, so request's default Body applies.
  return request(path, "GET", headers);
}

std::shared_ptr<ResponseIO> HttpClient::delete_(std::string_view path, const std::optional<HeaderPairs>& headers) {
  return request(path, "DELETE", headers);
}

std::shared_ptr<ResponseIO> HttpClient::post(std::string_view path, Body body,
                                             const std::optional<HeaderPairs>& headers) {
  // The body is moved straight through to the core, never copied here.
  return request(path, "POST", headers, std::move(body));
}

std::shared_ptr<ResponseIO> HttpClient::put(std::string_view path, Body body,
                                            const std::optional<HeaderPairs>& headers) {
  return request(path, "PUT", headers, std::move(body));
}

}  // namespace meshlark
