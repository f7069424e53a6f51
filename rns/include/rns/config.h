#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rns/error.h"

namespace RNS {

// A config file that cannot be read, or a value that does not have the type asked for.
// what() reads "config line 12: ..." when the fault has a line.
class ConfigError : public RuntimeError {
 public:
  explicit ConfigError(const std::string& message, int line = 0);
  // 1-based line of the fault, 0 when it has none (unreadable file, missing key).
  int line() const noexcept { return line_; }

 private:
  int line_;
};

// One `key = value` as the file gives it: a single string or a comma list, unquoted, plus the
// text as written. Values are not interpolated here; ConfigSection's accessors do that.
class ConfigValue {
 public:
  ConfigValue(std::string raw, int line, std::string text);
  ConfigValue(std::string raw, int line, std::vector<std::string> items);

  // The value's source text after `=`, without an inline comment or trailing blanks.
  const std::string& raw() const noexcept { return raw_; }
  int line() const noexcept { return line_; }
  bool is_list() const noexcept { return is_list_; }
  // The unquoted single value; empty for a list.
  const std::string& text() const noexcept { return text_; }
  // The unquoted list members; empty for a single value.
  const std::vector<std::string>& items() const noexcept { return items_; }

 private:
  std::string raw_;
  int line_;
  bool is_list_;
  std::string text_;
  std::vector<std::string> items_;
};

// A `[section]` (or the file's top level) with its keys and nested sections, both in file order.
// Key and section names share one namespace per section, as in ConfigObj.
class ConfigSection {
 public:
  ConfigSection(const ConfigSection&) = delete;
  ConfigSection& operator=(const ConfigSection&) = delete;

  // Empty for the top level.
  const std::string& name() const noexcept { return name_; }
  // Bracket depth: 0 for the top level, 1 for [a], 2 for [[b]], ...
  int depth() const noexcept { return depth_; }
  // Line of the section header (0 for the top level).
  int line() const noexcept { return line_; }
  const ConfigSection* parent() const noexcept { return parent_; }

  const std::vector<std::string>& keys() const noexcept { return keys_; }
  std::vector<const ConfigSection*> sections() const;

  // True when `name` is a key or a subsection here.
  bool contains(std::string_view name) const;
  const ConfigValue* find_value(std::string_view key) const;
  const ConfigSection* find_section(std::string_view name) const;

  // Typed access to a key's value after ConfigObj's `%(name)s` interpolation (looked up in this
  // section, its DEFAULT subsection, then each parent in turn), converted as ConfigObj's
  // Section.as_* methods do. A missing key, a list where one value is needed, or a value of the
  // wrong form throws ConfigError naming the key.
  std::string as_string(std::string_view key) const;
  std::vector<std::string> as_list(std::string_view key) const;
  // yes/no, true/false, on/off, 1/0, in any case.
  bool as_bool(std::string_view key) const;
  // Python int(): optional sign, decimal digits, single underscores between digits.
  std::int64_t as_int(std::string_view key) const;
  // Python float(): decimal or exponent form, inf, infinity, nan.
  double as_float(std::string_view key) const;

  // "[reticulum]" or "[[TCP Server]] in [interfaces]", for error messages.
  std::string describe() const;
  // ConfigError for `key` in this section, at the key's line when it has one.
  [[noreturn]] void fail(std::string_view key, const std::string& problem) const;

 private:
  friend class ConfigParser;
  ConfigSection(std::string name, int depth, int line, ConfigSection* parent);
  void add_value(std::string key, ConfigValue value);
  ConfigSection& add_section(std::string name, int line);

  const ConfigValue& value_of(std::string_view key) const;
  std::string interpolate(std::string_view key, const std::string& value) const;

  std::string name_;
  int depth_;
  int line_;
  ConfigSection* parent_;
  std::vector<std::string> keys_;
  std::vector<std::string> section_names_;
  std::map<std::string, ConfigValue, std::less<>> values_;
  std::map<std::string, std::unique_ptr<ConfigSection>, std::less<>> sections_;
};

// A parsed config file in the reference's ConfigObj syntax:
//   [section] / [[subsection]] / ...  depth by bracket count, indentation is cosmetic
//   key = value                        value single, 'quoted', "quoted", '''multi-line''', or a
//                                      comma list (a, b, c / a, / , for an empty list)
//   # comment                          whole-line or after a value (not inside quotes)
// Anything ConfigObj rejects (a line that is neither, nesting that skips a level, unbalanced
// brackets, a duplicate key or section name, broken quoting, invalid UTF-8) throws ConfigError
// with the line.
class Config {
 public:
  static Config parse(std::string_view text);
  static Config from_file(const std::filesystem::path& path);

  const ConfigSection& root() const noexcept { return *root_; }
  // A top-level section, or nullptr.
  const ConfigSection* section(std::string_view name) const { return root_->find_section(name); }

 private:
  friend class ConfigParser;
  explicit Config(std::unique_ptr<ConfigSection> root) : root_(std::move(root)) {}
  std::unique_ptr<ConfigSection> root_;
};

}  // namespace RNS
