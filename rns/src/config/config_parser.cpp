// Config file reading: lines, sections and nesting, keys, duplicates; as RNS/vendor/configobj.py,
// ConfigObj._load and ConfigObj._parse. Where ConfigObj records an error and reads on, this
// parser stops at the first one: both reject the same files.

#include <fstream>
#include <iterator>

#include "config/config_syntax.h"
#include "config/config_text.h"
#include "rns/config.h"
#include "text/utf8.h"

namespace RNS {

namespace {

// Files past this size are not configs; refusing them keeps a wrong path from eating memory.
constexpr std::uintmax_t kMaxConfigFileSize = 4 * 1024 * 1024;

constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";
constexpr std::u32string_view kTripleDouble = U"\"\"\"";
constexpr std::u32string_view kTripleSingle = U"'''";

// Source text in a message, cut short.
std::string excerpt(std::string_view text) {
  // The cut steps back past UTF-8 continuation bytes so a multibyte character is never split; the
  // shown prefix may then be a few bytes under 60.
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return std::string(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // whole characters only
  return std::string(text.substr(0, cut)) + "...";
}

std::string show(std::string_view text) { return "\"" + excerpt(text) + "\""; }

// Lines as Python's readlines() on bytes gives them (split after each \n), with trailing \r and
// \n removed as ConfigObj does.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final \n yields no empty last line, since the loop ends once nothing remains: "a\nb\n" gives
  // "a" and "b", while "a\n\n" gives "a" and an empty line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

class ConfigParser {
 public:
  explicit ConfigParser(std::string_view text) {
    // Text opening with either UTF-16 byte order mark is refused before any line is decoded.
    if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff")) {
      throw ConfigError("config files in UTF-16 are not supported; save it as UTF-8");
    }
    // A leading UTF-8 byte order mark is dropped before lines are split, so the first line does
    // not start with it.
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    for (std::string_view line : split_lines(text)) {
      auto decoded = utf8::decode(line);
      // Each line is decoded on its own so the error can name it: lines_ holds only the earlier
      // lines, so its size plus one is this line's number.
      if (!decoded) throw ConfigError("not valid UTF-8", static_cast<int>(lines_.size()) + 1);
      lines_.push_back(std::move(*decoded));
    }
  }

  Config parse() {
    // The root has depth 0 and no parent, which ends the parent walk in open_section and makes
    // describe() say the top level.
    root_.reset(new ConfigSection("", 0, 0, nullptr));
    current_ = root_.get();
    for (index_ = 0; index_ < lines_.size(); ++index_) {
      std::u32string_view line = lines_[index_];
      std::u32string_view solid = config_text::strip(line);
      // Only whole-line comments are skipped here; a comment after a value is left to parse_value.
      if (solid.empty() || solid.front() == U'#') continue;
      if (auto header = config_syntax::match_section_header(line)) {
        open_section(*header);
      } else if (auto assignment = config_syntax::match_key_assignment(line)) {
        add_key(*assignment);
      } else {
        fail("neither a [section] header nor key = value: " + show(utf8::encode(solid)));
      }
    }
    return Config(std::move(root_));
  }

 private:
  int line_number() const { return static_cast<int>(index_) + 1; }
  [[noreturn]] void fail(const std::string& message) const { throw ConfigError(message, line_number()); }

  void open_section(const config_syntax::SectionHeader& header) {
    // The open bracket count is the nesting depth: [a] is 1, [[b]] is 2.
    const auto depth = static_cast<int>(header.open_brackets);
    const std::string name = utf8::encode(header.name);
    if (header.open_brackets != header.close_brackets) {
      fail("section " + show(name) + " opens with " + std::to_string(header.open_brackets) + " bracket(s) but closes with " +
           std::to_string(header.close_brackets));
    }
    const std::string shown = std::string(header.open_brackets, '[') + name + std::string(header.close_brackets, ']');
    // A section may go at most one level deeper than the current one: [[[x]]] right after [a]
    // fails, as does [[x]] before any single-bracket section.
    if (depth > current_->depth() + 1) {
      fail(current_->depth() == 0 ? shown + " has no enclosing section"
                                  : shown + " skips a level: it follows " + current_->describe());
    }
    // A header at depth d becomes a child of the nearest open section at depth d - 1.
    ConfigSection* parent = current_;
    while (parent->depth() >= depth) parent = parent->parent_;
    std::string unquoted = utf8::encode(*config_syntax::unquote(header.name));
    // contains covers keys and subsections alike, so a new section may not share a name with
    // anything already in its parent.
    if (parent->contains(unquoted)) {
      fail("duplicate section name " + show(unquoted) + " in " + parent->describe());
    }
    // The new section stays current until the next header, so the following keys land in it; its
    // address stays stable because the parent owns it through a unique_ptr.
    current_ = &parent->add_section(std::move(unquoted), line_number());
  }

  void add_key(const config_syntax::KeyAssignment& assignment) {
    const int line = line_number();
    std::string key = utf8::encode(*config_syntax::unquote(assignment.key));
    // value_start indexes the unstripped line, so the value keeps its text exactly as written.
    std::u32string_view value = std::u32string_view(lines_[index_]).substr(assignment.value_start);

    std::optional<ConfigValue> parsed;
    if (value.starts_with(kTripleDouble) || value.starts_with(kTripleSingle)) {
      parsed = read_triple_quoted(key, value);
    } else {
      auto result = config_syntax::parse_value(value);
      if (!result) {
        fail("cannot read the value of " + show(key) + " (check its quotes and commas): " + excerpt(utf8::encode(value)));
      }
      // raw keeps the source text up to any comment, stripped; error messages show it, while text
      // or items hold the parsed value.
      std::u32string_view raw = config_text::strip(value.substr(0, result->comment_start));
      if (result->is_list) {
        std::vector<std::string> items;
        for (const auto& item : result->items) items.push_back(utf8::encode(item));
        parsed.emplace(utf8::encode(raw), line, std::move(items));
      } else {
        parsed.emplace(utf8::encode(raw), line, utf8::encode(result->text));
      }
    }
    // The duplicate check comes after reading the value, because a triple-quoted value may have
    // moved index_ to its closing line. Setting index_ back makes the error name the key's own
    // line.
    if (current_->contains(key)) {
      index_ = static_cast<std::size_t>(line - 1);
      fail("duplicate key " + show(key) + " in " + current_->describe());
    }
    current_->add_value(std::move(key), std::move(*parsed));
  }

  // A '''...''' or """...""" value, on one line or running over the following lines; as
  // ConfigObj._multiline. Errors are reported at the key's line.
  ConfigValue read_triple_quoted(const std::string& key, std::u32string_view value) {
    const int line = line_number();
    const std::u32string_view quote = value.substr(0, 3);
    // A value that closes on its own line returns at once; raw keeps the quotes, and text is what
    // lies between them.
    if (auto close = config_syntax::find_closing_triple_quote(value, 3, quote)) {
      return ConfigValue(utf8::encode(value.substr(0, *close + 3)), line, utf8::encode(value.substr(3, *close - 3)));
    }
    // Another run of the same quotes on this line that find_closing_triple_quote did not accept as
    // a close is reported as text after the closing quotes.
    if (value.find(quote, 3) != std::u32string_view::npos) {
      fail("text follows the closing " + utf8::encode(quote) + " of " + show(key));
    }
    std::u32string text(value.substr(3));
    std::u32string raw(value);
    // Continuation lines are joined with \n: a value opened with """a on the key's line and closed
    // with b""" on the next gives the text "a\nb".
    for (std::size_t next = index_ + 1; next < lines_.size(); ++next) {
      std::u32string_view continuation = lines_[next];
      text.push_back(U'\n');
      raw.push_back(U'\n');
      // Lines are taken whole, comment marks included, until one contains the quote; that line
      // must close the value.
      if (continuation.find(quote) == std::u32string_view::npos) {
        text.append(continuation);
        raw.append(continuation);
        continue;
      }
      auto close = config_syntax::find_closing_triple_quote(continuation, 0, quote);
      if (!close) fail("text follows the closing " + utf8::encode(quote) + " of " + show(key));
      text.append(continuation.substr(0, *close));
      raw.append(continuation.substr(0, *close + 3));
      // index_ moves to the closing line so parse() resumes after it; line, taken earlier, still
      // names the key.
      index_ = next;
      return ConfigValue(utf8::encode(raw), line, utf8::encode(text));
    }
    // Reached only when the file ends first; index_ is unchanged, so the error points at the key's
    // line.
    fail("the " + utf8::encode(quote) + " value of " + show(key) + " is never closed");
  }

  std::vector<std::u32string> lines_;
  std::size_t index_ = 0;
  std::unique_ptr<ConfigSection> root_;
  ConfigSection* current_ = nullptr;
};

// Parsing works on an in-memory text; from_file only reads the bytes and passes them here.
Config Config::parse(std::string_view text) { return ConfigParser(text).parse(); }

Config Config::from_file(const std::filesystem::path& path) {
  std::error_code error;
  // The size is checked before reading, so a huge file is refused without being loaded.
  auto size = std::filesystem::file_size(path, error);
  if (error) throw ConfigError("could not read " + path.string() + ": " + describe_path_failure(path, error));
  if (size > kMaxConfigFileSize) {
    throw ConfigError("could not read " + path.string() + ": " + std::to_string(size) +
                      " bytes is too large for a config file");
  }
  std::ifstream file(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(file), {});
  // A stream that failed without reaching end of file, as after a failed open, is reported as
  // unreadable.
  if (!file && !file.eof()) throw ConfigError("could not read " + path.string());
  return parse(text);
}

}  // namespace RNS
