#pragma once

// Where the client's requests go: the site and request target a URL on the command line names,
// and where a redirect's Location leads (-L), staying on Reticulum sites.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meshlark/errors.h"
#include "meshlark/http/rns_site.h"
#include "meshlark/http/url.h"

namespace meshlark::tools {

// A request's destination: the site and the request target ("/path?query").
struct SiteTarget {
  RnsSite site;
  std::string target;
  bool operator==(const SiteTarget&) const = default;
};

// Whether a destination argument is given as a URL rather than a hash.
inline bool looks_like_url(std::string_view text) { return text.find("://") != std::string_view::npos; }

// The request target of a URL's path and query; "/" when it has no path. The fragment stays with
// the browser.
inline std::string target_of(const URL& url) {
  std::string target = url.path && !url.path->empty() ? *url.path : "/";
  if (url.query) target += "?" + *url.query;
  return target;
}

// "http://HASH.rns[:PORT]/path?query". InvalidValueError for any other text.
inline SiteTarget site_target_from_url(std::string_view text) {
  std::optional<RnsSite> site;
  URL url;
  try {
    url = parse_url(text);
    site = rns_site(url);
  } catch (const InvalidValueError&) {
  }
  if (!site) {
    throw InvalidValueError("not an address of a Reticulum site, http://<destination hash>.rns[:PORT]/PATH: " +
                            std::string(text));
  }
  return {*site, target_of(url)};
}

// A path with its "." and ".." segments applied (as RFC 3986 removes dot segments).
inline std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;  // past the leading "/"
  bool ends_in_directory = false;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    ends_in_directory = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string result;
  for (const auto segment : kept) result.append("/").append(segment);
  if (ends_in_directory || result.empty()) result += "/";
  return result;
}

// Where a Location header leads from the request that got it: another target on the same site,
// or another Reticulum site. Any other address is not followed: the text says why.
inline std::variant<SiteTarget, std::string> follow_location(const SiteTarget& from, std::string_view location) {
  const auto outside = "it leads outside Reticulum sites (" + std::string(location) + ")";
  if (location.starts_with("//")) return follow_location(from, "http:" + std::string(location));
  if (looks_like_url(location)) {
    try {
      return site_target_from_url(location);
    } catch (const InvalidValueError&) {
      return outside;
    }
  }
  // A reference relative to the request's own target.
  const std::string_view reference = location.substr(0, location.find('#'));
  const std::string_view from_path = std::string_view(from.target).substr(0, from.target.find('?'));
  std::string path;
  std::string query;
  const auto question = reference.find('?');
  const std::string_view reference_path = reference.substr(0, question);
  if (question != std::string_view::npos) query = "?" + std::string(reference.substr(question + 1));
  if (reference_path.empty()) {
    path = from_path;
    if (question == std::string_view::npos) query = from.target.substr(from_path.size());
  } else if (reference_path.starts_with('/')) {
    path = reference_path;
  } else {
    path = std::string(from_path.substr(0, from_path.rfind('/') + 1)).append(reference_path);
  }
  return SiteTarget{from.site, without_dot_segments(path) + query};
}

}  // namespace meshlark::tools
