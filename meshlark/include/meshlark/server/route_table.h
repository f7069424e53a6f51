#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meshlark/server/handler.h"
#include "meshlark/server/routes.h"

namespace meshlark {

// The server's routes: (method, pattern) keys, each with its handler and the placeholders of
// its pattern, kept in the order keys were first added. Exact lookups are hashed; the scan for
// patterns walks the order. Not synchronised: the server guards it.
class RouteTable {
 public:
  struct Route {
    std::string method;  // upper case
    std::string pattern;
    HandlerType handler;
    ParamSpec param_spec;
  };
  using const_iterator = std::vector<Route>::const_iterator;

  // Adds the route; a key that is already present gets the new handler and keeps its place.
  void set(Route route);
  // The route stored under exactly this method and pattern, or nullptr.
  [[nodiscard]] const Route* find(std::string_view method, std::string_view pattern) const;

  [[nodiscard]] const_iterator begin() const noexcept { return _routes.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return _routes.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return _routes.size(); }

 private:
  static std::string _key(std::string_view method, std::string_view pattern);

  std::vector<Route> _routes;
  std::unordered_map<std::string, std::size_t> _index;
};

}  // namespace meshlark
