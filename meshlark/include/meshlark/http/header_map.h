#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace meshlark {

// Header names mapped to their value lists, kept in insertion order. Names are compared
// exactly as given; received messages store them lower-cased, outgoing ones as the caller
// wrote them. Header blocks are small, so a vector with linear lookup beats any hash table.
class HeaderMap {
 public:
  using Values = std::vector<std::string>;
  struct Entry {
    std::string name;
    Values values;
    bool operator==(const Entry&) const = default;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  // The values under `name`, or nullptr when the name is not present.
  [[nodiscard]] const Values* find(std::string_view name) const;
  [[nodiscard]] Values* find(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Replaces the name's list, keeping its place; a new name goes to the end.
  void set(std::string_view name, Values values);
  // Appends a value to the name's list; a new name goes to the end.
  void add(std::string_view name, std::string value);
  // Drops the name from the order; returns whether it was present.
  bool erase(std::string_view name);

  [[nodiscard]] const_iterator begin() const noexcept { return _entries.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return _entries.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return _entries.size(); }
  [[nodiscard]] bool empty() const noexcept { return _entries.empty(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Entry> _entries;
};

}  // namespace meshlark
