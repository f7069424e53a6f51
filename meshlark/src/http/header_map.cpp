/*
 * Keeps fields as an ordered list of entries, each holding all values of one name, found by exact,
 * case-sensitive name with a linear scan. set replaces values and add appends one, and each
 * appends a new entry only for an unseen name.
 */
#include "meshlark/http/header_map.h"

#include <algorithm>
#include <utility>

namespace meshlark {

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  const auto it = std::find_if(_entries.begin(), _entries.end(),
                               [name](const Entry& entry) { return entry.name == name; });
  return it == _entries.end() ? nullptr : &it->values;
}

HeaderMap::Values* HeaderMap::find(std::string_view name) {
  return const_cast<Values*>(std::as_const(*this).find(name));
}

void HeaderMap::set(std::string_view name, Values values) {
  if (Values* existing = find(name)) {
    *existing = std::move(values);
  } else {
    _entries.push_back({std::string(name), std::move(values)});
  }
}

void HeaderMap::add(std::string_view name, std::string value) {
  if (Values* existing = find(name)) {
    existing->push_back(std::move(value));
  } else {
    _entries.push_back({std::string(name), Values{std::move(value)}});
  }
}

bool HeaderMap::erase(std::string_view name) {
  // Removes every entry with that name and reports whether any was removed.
  return std::erase_if(_entries, [name](const Entry& entry) { return entry.name == name; }) > 0;
}

}  // namespace meshlark
