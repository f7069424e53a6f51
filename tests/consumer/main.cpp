// Builds against the installed headers and libraries only: errors caught by their roots, a server
// with its routes (one of them awaiting asio timers), its own log and streaming bodies, not
// started, so no network or config directory is touched; then the pieces a handler uses, run on
// their own.
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "meshlark/http/body_sources.h"
#include "meshlark/http/query.h"
#include "meshlark/meshlark.h"

// The library's entry points cost an outside project no asio; a handler that awaits asio
// operations asks for it by its own header.
#ifdef ASIO_DETAIL_CONFIG_HPP
#error "meshlark/meshlark.h includes asio"
#endif
#include <asio/steady_timer.hpp>

#include "meshlark/server/async_generator.h"

int main() {
  // What the libraries throw reaches their roots here, across the libraries' boundary.
  try {
    (void)meshlark::reticulum::bytes_from_hex("not hex");
    return 1;
  } catch (const meshlark::Error&) {
  }
  try {
    (void)RNS::from_hex("zz");
    return 1;
  } catch (const RNS::Error&) {
  }
  std::vector<std::string> logged;
  meshlark::HttpServer::Options options;
  options.log = [&logged](meshlark::ServerLogKind, std::string_view line) { logged.emplace_back(line); };
  meshlark::HttpServer server(8080, options);
  server.add_handler("/hello/{name}", [](meshlark::RequestIO& request, meshlark::Response& response,
                                         const meshlark::PathParams& params) {
    const meshlark::QueryParams query(request.url().query);
    const int times = std::stoi(query.get("times").value_or("1"));
    response.body(meshlark::generated_body([name = params.get<std::string>("name"), times, made = 0]() mutable {
      return made++ < times ? meshlark::to_bytes("Hello " + name + "\n") : meshlark::Bytes();
    }));
  });
  server.add_handler("/readme", [](meshlark::RequestIO&, meshlark::Response& response, const meshlark::PathParams&) {
    response.body(meshlark::file_body("site/readme.txt"));
  });
  const auto later = [](meshlark::RequestIO&, meshlark::Response& response,
                        const meshlark::PathParams&) -> meshlark::AsyncGenerator<> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    response.status = 202;
  };
  server.add_handler("/later", later);
  meshlark::RequestIO later_request;
  meshlark::Response later_response(200);
  meshlark::consume_async_generator(later(later_request, later_response, {}));
  if (later_response.status != 202) return 1;
  const meshlark::QueryParams query("name=J%C3%B6rg+x&times=2");
  const auto body = meshlark::generated_body([sent = false]() mutable {
    return std::exchange(sent, true) ? meshlark::Bytes() : meshlark::to_bytes("piece");
  });
  if (query.get("name") != "J\xC3\xB6rg x" || meshlark::as_text(body->read(-1)) != "piece") return 1;
  std::cout << "meshlark " << meshlark::version << " server on port " << server.port()
            << (server.is_running() ? " running" : " ready") << ", " << logged.size() << " lines logged\n";
  return 0;
}
