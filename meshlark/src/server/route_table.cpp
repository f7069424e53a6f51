/*
 * Keeps routes in a vector in the order their keys were first set, indexed by their "METHOD
 * pattern" key for exact lookups.
 */
#include "meshlark/server/route_table.h"

namespace meshlark {

// Methods never hold a blank, so "METHOD pattern" names one key.
std::string RouteTable::_key(std::string_view method, std::string_view pattern) {
  std::string key;
  key.reserve(method.size() + 1 + pattern.size());
  key.append(method).push_back(' ');
  key.append(pattern);
  return key;
}

void RouteTable::set(Route route) {
  // A new key gets the next slot; a repeated key keeps its slot, and the route there is replaced.
  auto [slot, added] = _index.try_emplace(_key(route.method, route.pattern), _routes.size());
  if (added) {
    _routes.push_back(std::move(route));
  } else {
    _routes[slot->second] = std::move(route);
  }
}

const RouteTable::Route* RouteTable::find(std::string_view method, std::string_view pattern) const {
  const auto found = _index.find(_key(method, pattern));
  return found == _index.end() ? nullptr : &_routes[found->second];
}

}  // namespace meshlark
