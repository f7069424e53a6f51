// Builds against the installed headers and libraries only: errors caught by their roots, and a
// server with one route, not started, so no network or config directory is touched.
#include <iostream>

#include "meshlark/meshlark.h"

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
  meshlark::HttpServer server(8080);
  server.add_handler("/hello/{name}", [](meshlark::RequestIO&, meshlark::Response& response,
                                         const meshlark::PathParams& params) {
    response.body(meshlark::to_bytes("Hello " + params.get<std::string>("name")));
  });
  std::cout << "meshlark " << meshlark::version << " server on port " << server.port()
            << (server.is_running() ? " running" : " ready") << "\n";
  return 0;
}
