// Lookups, interpolation and typed access; as RNS/vendor/configobj.py, Section.__getitem__,
// InterpolationEngine / ConfigParserInterpolation and Section.as_bool / as_int / as_float /
// as_list.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "config/config_numbers.h"
#include "rns/config.h"
#include "text/utf8.h"

namespace RNS {

namespace {

// Interpolation can nest references; this bounds what a few lines of config can expand to.
constexpr std::size_t kMaxInterpolatedSize = 1024 * 1024;

// A line of 0 or less, as the root section carries, adds no prefix.
std::string line_prefix(int line) { return line > 0 ? "config line " + std::to_string(line) + ": " : ""; }

}  // namespace

ConfigError::ConfigError(const std::string& message, int line)
    : RuntimeError(line_prefix(line) + message), line_(line) {}

ConfigValue::ConfigValue(std::string raw, int line, std::string text)
    : raw_(std::move(raw)), line_(line), is_list_(false), text_(std::move(text)) {}

ConfigValue::ConfigValue(std::string raw, int line, std::vector<std::string> items)
    : raw_(std::move(raw)), line_(line), is_list_(true), items_(std::move(items)) {}

ConfigSection::ConfigSection(std::string name, int depth, int line, ConfigSection* parent)
    : name_(std::move(name)), depth_(depth), line_(line), parent_(parent) {}

// Subsections come back in file order: section_names_ keeps the order they were added, and
// sections_ serves the lookup.
std::vector<const ConfigSection*> ConfigSection::sections() const {
  std::vector<const ConfigSection*> out;
  out.reserve(section_names_.size());
  for (const auto& name : section_names_) out.push_back(sections_.find(name)->second.get());
  return out;
}

bool ConfigSection::contains(std::string_view name) const {
  return values_.find(name) != values_.end() || sections_.find(name) != sections_.end();
}

const ConfigValue* ConfigSection::find_value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

const ConfigSection* ConfigSection::find_section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : it->second.get();
}

void ConfigSection::add_value(std::string key, ConfigValue value) {
  // key is copied into keys_ before it is moved into values_, so keys_ records the file order of
  // the real name.
  keys_.push_back(key);
  values_.emplace(std::move(key), std::move(value));
}

ConfigSection& ConfigSection::add_section(std::string name, int line) {
  section_names_.push_back(name);
  // A child is one level deeper than its parent and points back to it, which the parser's parent
  // walk and describe() rely on.
  auto section = std::unique_ptr<ConfigSection>(new ConfigSection(name, depth_ + 1, line, this));
  // The returned reference stays valid as the map grows, because the map holds each section
  // through a unique_ptr.
  return *sections_.emplace(std::move(name), std::move(section)).first->second;
}

std::string ConfigSection::describe() const {
  if (depth_ == 0) return "the top level";
  std::string brackets(static_cast<std::size_t>(depth_), '[');
  std::string closing(static_cast<std::size_t>(depth_), ']');
  std::string out = brackets + name_ + closing;
  // The chain stops below the root, so [[b]] under [a] is described as "[[b]] in [a]".
  if (parent_ != nullptr && parent_->depth_ > 0) out += " in " + parent_->describe();
  return out;
}

void ConfigSection::fail(std::string_view key, const std::string& problem) const {
  const ConfigValue* value = find_value(key);
  // The error points at the key's own line when the key exists, else at the section's header line.
  throw ConfigError("\"" + std::string(key) + "\" in " + describe() + " " + problem,
                    value != nullptr ? value->line() : line_);
}

const ConfigValue& ConfigSection::value_of(std::string_view key) const {
  const ConfigValue* value = find_value(key);
  if (value == nullptr) fail(key, "is missing");
  return *value;
}

// ConfigParser-style `%(name)s` references, resolved like ConfigObj: the name is looked up in
// the section that holds the value, then in its DEFAULT subsection, then in each parent and its
// DEFAULT; a resolved value is expanded in turn, and a reference back to itself is an error.
std::string ConfigSection::interpolate(std::string_view key, const std::string& value) const {
  // Text without % is returned unchanged without scanning.
  if (value.find('%') == std::string::npos) return value;

  auto fetch = [this, key](std::string_view name) -> std::pair<const ConfigValue*, const ConfigSection*> {
    // The search climbs from the section holding the value up to the root; at each level a value
    // of that name comes before the DEFAULT subsection.
    for (const ConfigSection* section = this; section != nullptr; section = section->parent_) {
      if (const ConfigValue* found = section->find_value(name)) return {found, section};
      // A plain key named DEFAULT at a level being searched is an error rather than being skipped.
      if (section->find_value("DEFAULT") != nullptr) fail(key, "refers to DEFAULT, which is not a section");
      if (const ConfigSection* defaults = section->find_section("DEFAULT")) {
        // A hit in DEFAULT is recorded against the enclosing section, which becomes the scope for
        // expanding that value further.
        if (const ConfigValue* found = defaults->find_value(name)) return {found, section};
      }
    }
    fail(key, "refers to \"%(" + std::string(name) + ")s\", which is not defined");
  };

  // trail holds the references being expanded at this moment. Because entries are (key, section)
  // pairs, the same key name in two sections is no loop, but a = %(b)s with b = %(a)s is.
  std::vector<std::pair<std::string, std::string>> trail;  // (key, section name) being expanded
  auto expand = [&](auto& self, std::string_view name, std::string text, const std::string& section_name) -> std::string {
    std::pair<std::string, std::string> mark{std::string(name), section_name};
    if (std::find(trail.begin(), trail.end(), mark) != trail.end()) fail(key, "has an interpolation loop through \"" + mark.first + "\"");
    trail.push_back(mark);
    for (std::size_t search = 0;;) {
      std::size_t start = text.find("%(", search);
      if (start == std::string::npos) break;
      std::size_t close = text.find(')', start + 2);
      // An unclosed "%(" ends the scan and stays in the text as written.
      if (close == std::string::npos) break;
      // Only %(name)s is a reference; forms such as %(name)d stay as they are, and the scan moves
      // on one character.
      if (close + 1 >= text.size() || text[close + 1] != 's') {
        search = start + 1;
        continue;
      }
      std::string referenced = text.substr(start + 2, close - start - 2);
      auto [found, where] = fetch(referenced);
      if (found->is_list()) fail(key, "refers to \"" + referenced + "\", which is a list");
      // The referenced value is expanded first, in the scope where it was found, before it
      // replaces the reference.
      std::string replacement = self(self, referenced, found->text(), where->name_);
      text.replace(start, close + 2 - start, replacement);
      // Checked after each replacement, so references that keep multiplying the text stop at 1 MiB
      // instead of growing without limit.
      if (text.size() > kMaxInterpolatedSize) fail(key, "expands to more than 1 MiB by interpolation");
      // The scan resumes after the inserted text, which is already fully expanded: with base =
      // /srv, "%(base)s/x" becomes "/srv/x", and the scan goes on at "/x".
      search = start + replacement.size();
    }
    trail.pop_back();
    return text;
  };
  return expand(expand, key, value, name_);
}

std::string ConfigSection::as_string(std::string_view key) const {
  const ConfigValue& value = value_of(key);
  // A list value is refused where one string is wanted; the message shows the raw source text.
  if (value.is_list()) fail(key, "is a list (" + value.raw() + "), but one value is needed");
  return interpolate(key, value.text());
}

std::vector<std::string> ConfigSection::as_list(std::string_view key) const {
  const ConfigValue& value = value_of(key);
  // A single value becomes a one-item list, and each list item is interpolated on its own.
  if (!value.is_list()) return {interpolate(key, value.text())};
  std::vector<std::string> items;
  items.reserve(value.items().size());
  for (const auto& item : value.items()) items.push_back(interpolate(key, item));
  return items;
}

bool ConfigSection::as_bool(std::string_view key) const {
  static constexpr std::array<std::pair<std::string_view, bool>, 8> kWords{{
      {"yes", true}, {"no", false}, {"on", true}, {"off", false},
      {"1", true}, {"0", false}, {"true", true}, {"false", false},
  }};
  std::string text = as_string(key);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [word, value] : kWords) {
    if (lower == word) return value;
  }
  fail(key, "is \"" + text + "\", which is neither true nor false (use yes/no, true/false, on/off or 1/0)");
}

std::int64_t ConfigSection::as_int(std::string_view key) const {
  std::string text = as_string(key);
  try {
    // The text is interpolated first, so a reference may supply the number; parse_int also strips
    // surrounding whitespace.
    return config_numbers::parse_int(*utf8::decode(text));
  } catch (const std::out_of_range&) {
    fail(key, "is " + text + ", which is out of range for an integer");
  } catch (const std::invalid_argument&) {
    fail(key, "is \"" + text + "\", which is not an integer");
  }
}

double ConfigSection::as_float(std::string_view key) const {
  std::string text = as_string(key);
  try {
    // No range error is caught here: parse_float turns too large a value into infinity and too
    // small a value into zero.
    return config_numbers::parse_float(*utf8::decode(text));
  } catch (const std::invalid_argument&) {
    fail(key, "is \"" + text + "\", which is not a number");
  }
}

}  // namespace RNS
