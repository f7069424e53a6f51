#pragma once

// Line-level matching of the reference's ConfigObj syntax (RNS/vendor/configobj.py, ConfigObj
// _sectionmarker, _keyword, _valueexp, _listvalueexp, _handle_value, _multiline). ConfigObj uses
// backtracking regular expressions; these functions give the same first match, computed in
// linear time so a hostile line cannot make parsing slow.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RNS::config_syntax {

using Text = std::u32string_view;

// `[name]`, `[[name]]`, ... with an optional trailing comment.
struct SectionHeader {
  std::size_t open_brackets;
  std::size_t close_brackets;
  std::u32string name;  // still quoted if it was
};
std::optional<SectionHeader> match_section_header(Text line);

// `key = value...`; the value starts after the blanks that follow `=`.
struct KeyAssignment {
  std::u32string key;  // still quoted if it was
  std::size_t value_start;
};
std::optional<KeyAssignment> match_key_assignment(Text line);

// A one-line value: a single value or a comma list, unquoted, with any inline comment removed.
struct ParsedValue {
  bool is_list = false;
  std::u32string text;
  std::vector<std::u32string> items;
  std::size_t comment_start = 0;  // end of the value proper (before blanks and comment)
};
// nullopt where ConfigObj reports "Parse error in value".
std::optional<ParsedValue> parse_value(Text value);

// Where a triple-quoted value closes: the first `quote` at or after `from` that is followed only
// by blanks and an optional comment.
std::optional<std::size_t> find_closing_triple_quote(Text text, std::size_t from, Text quote);

// Removes one pair of matching outer quotes; nullopt for an empty text, which ConfigObj rejects.
std::optional<std::u32string> unquote(Text text);

}  // namespace RNS::config_syntax
