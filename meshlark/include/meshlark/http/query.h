#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshlark/http/url.h"

namespace meshlark {

// Percent-decodes text: each "%" with two hexadecimal digits becomes that byte; a "%" without
// them stays as it is (as browsers leave it). With `plus_as_space` (query strings) "+" becomes a
// blank. The result is bytes in a string, not checked to be UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The parameters of a query string ("q=mesh+net&page=2&tag=a&tag=b"), in order, names and values
// percent-decoded with "+" as a blank. A piece without "=" is a name with an empty value; empty
// pieces ("a=1&&b=2") are skipped. Read it from a request: `QueryParams(request.url().query)`.
class QueryParams {
 public:
  using Item = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Item>::const_iterator;

  QueryParams() = default;
  explicit QueryParams(std::string_view query);
  explicit QueryParams(const std::string& query) : QueryParams(std::string_view(query)) {}
  explicit QueryParams(const char* query) : QueryParams(std::string_view(query)) {}
  // An absent query has no parameters.
  explicit QueryParams(const std::optional<std::string>& query)
      : QueryParams(query ? std::string_view(*query) : std::string_view()) {}

  // The first value of `name`, or std::nullopt when it is not there.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] const_iterator begin() const noexcept { return _items.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return _items.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return _items.size(); }
  [[nodiscard]] bool empty() const noexcept { return _items.empty(); }

 private:
  std::vector<Item> _items;
};

}  // namespace meshlark
