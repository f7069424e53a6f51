// Builds against the installed headers and libraries only: a server with one route, not started,
// so no network or config directory is touched.
#include <iostream>

#include "meshlark/meshlark.h"

int main() {
  meshlark::HttpServer server(8080);
  server.add_handler("/hello/{name}", [](meshlark::RequestIO&, meshlark::Response& response,
                                         const meshlark::PathParams&) { response.status = 200; });
  std::cout << "meshlark " << meshlark::version << " server on port " << server.port()
            << (server.is_running() ? " running" : " ready") << "\n";
  return 0;
}
