/*
 * HttpServer is a thin front: its constructor builds a ServerCore from the port and options, and
 * each public call after that is forwarded to that core. The constructor taking loose arguments
 * packs them into Options and delegates, and route returns a RouteRegistration bound to this
 * server.
 */
#include "meshlark/server/http_server.h"

#include <algorithm>
#include <thread>

#include "server/server_core.h"

namespace meshlark {

// Sixteen threads per hardware thread, never fewer than 32. With 4 reported threads that is
// 4*16=64; with 1 it is 16, which gives way to 32. When hardware_concurrency reports 0, the result
// is 32.
std::size_t HttpServer::Options::default_handler_threads() {
  constexpr std::size_t kPerCore = 16;
  constexpr std::size_t kLeast = 32;
  return std::max<std::size_t>(kLeast, kPerCore * std::thread::hardware_concurrency());
}

HttpServer::HttpServer(int port, Options options) : _core(std::make_unique<ServerCore>(port, std::move(options))) {}

// The time-outs come as seconds in doubles and become duration<double>; every field not named
// keeps its default from Options.
HttpServer::HttpServer(int port, std::optional<std::string> identity_path, double request_timeout, double read_timeout,
                       reticulum::Stack* stack)
    : HttpServer(port, Options{.identity_path = std::move(identity_path),
                               .request_timeout = std::chrono::duration<double>(request_timeout),
                               .read_timeout = std::chrono::duration<double>(read_timeout),
                               .stack = stack}) {}

// Defaulted in this file, where server_core.h makes ServerCore complete, so the unique_ptr can
// destroy it.
HttpServer::~HttpServer() = default;

void HttpServer::start() { _core->start(); }
void HttpServer::stop() { _core->stop(); }
int HttpServer::port() const noexcept { return _core->port(); }
std::optional<std::string> HttpServer::destination_hash() const { return _core->destination_hash(); }
bool HttpServer::is_running() const noexcept { return _core->is_running(); }
const HttpServer::Options& HttpServer::options() const noexcept { return _core->options(); }

HttpServer::RouteRegistration HttpServer::route(std::string path, std::string method) {
  return RouteRegistration(*this, std::move(path), std::move(method));
}

void HttpServer::add_handler(std::string_view path, HandlerType handler, std::string_view method) {
  _core->add_handler(path, std::move(handler), method);
}

void HttpServer::set_default_handler(HandlerType handler) { _core->set_default_handler(std::move(handler)); }
void HttpServer::add_response_filter(ResponseFilter filter) { _core->add_response_filter(std::move(filter)); }

std::optional<HandlerMatch> HttpServer::get_handler(RequestIO& request_io) const {
  return _core->get_handler(request_io);
}

reticulum::Identity HttpServer::_load_or_create_identity() const { return _core->load_or_create_identity(); }

}  // namespace meshlark
