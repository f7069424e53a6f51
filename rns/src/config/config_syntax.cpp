#include "config/config_syntax.h"

#include "config/config_text.h"

namespace RNS::config_syntax {

namespace {

using config_text::is_space;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

// Per-position tables over one line. Every matcher below asks "where is the next non-blank"
// and "does only a comment (or nothing) follow here"; precomputing both keeps matching linear.
struct LineTables {
  explicit LineTables(Text text) : text(text), next_solid(text.size() + 1), tail_ok(text.size() + 1) {
    const std::size_t n = text.size();
    next_solid[n] = n;
    for (std::size_t i = n; i-- > 0;) next_solid[i] = is_space(text[i]) ? next_solid[i + 1] : i;
    for (std::size_t i = 0; i <= n; ++i) {
      std::size_t solid = next_solid[i];
      tail_ok[i] = solid == n || text[solid] == U'#';
    }
  }
  char32_t at(std::size_t i) const { return i < text.size() ? text[i] : U'\0'; }
  bool solid_is(std::size_t i, char32_t c) const { return at(next_solid[i]) == c && next_solid[i] < text.size(); }

  Text text;
  std::vector<std::size_t> next_solid;  // first non-blank at or after i (size() when none)
  std::vector<bool> tail_ok;            // `\s*(#.*)?$` matches from i
};

// First position at or after `from` where `pred` holds, for every `from` (kNone when none).
template <typename Pred>
std::vector<std::size_t> first_from(std::size_t n, Pred pred) {
  std::vector<std::size_t> first(n + 2, kNone);
  for (std::size_t i = n + 1; i-- > 0;) first[i] = pred(i) ? i : first[i + 1];
  return first;
}

}  // namespace

std::optional<SectionHeader> match_section_header(Text line) {
  const LineTables t(line);
  const std::size_t n = line.size();
  std::size_t pos = t.next_solid[0];
  if (t.at(pos) != U'[' || pos == n) return std::nullopt;

  // The opening run `(\[\s*)+`, taken greedily; positions of its brackets.
  std::vector<std::size_t> opens;
  while (pos < n && line[pos] == U'[') {
    opens.push_back(pos);
    pos = t.next_solid[pos + 1];
  }
  const std::size_t greedy_name_start = pos;

  // close_end[i]: end of the run `(\s*\])*` from i. closing_ok[e]: `(\s*\])+\s*(#.*)?$` from e.
  std::vector<std::size_t> close_end(n + 1);
  for (std::size_t i = n + 1; i-- > 0;) {
    std::size_t solid = t.next_solid[i];
    close_end[i] = (solid < n && line[solid] == U']') ? close_end[solid + 1] : i;
  }
  auto closing_ok = [&](std::size_t e) { return t.solid_is(e, U']') && t.tail_ok[close_end[e]]; };
  const auto first_closing = first_from(n, [&](std::size_t e) { return e <= n && closing_ok(e); });

  auto header = [&](std::size_t name_start, std::size_t name_end) {
    SectionHeader h;
    h.open_brackets = 0;
    for (std::size_t open : opens) h.open_brackets += open < name_start;
    h.close_brackets = 0;
    for (std::size_t i = name_end; i < close_end[name_end]; ++i) h.close_brackets += line[i] == U']';
    h.name = std::u32string(line.substr(name_start, name_end - name_start));
    return std::optional<SectionHeader>(std::move(h));
  };

  // The name as matched after the whole opening run: quoted (at least one non-blank inside) or
  // starting with a non-blank. Lazy: the earliest end that lets the closing run match.
  if (greedy_name_start < n) {
    char32_t first = line[greedy_name_start];
    if (is_quote(first)) {
      bool solid_inside = false;
      for (std::size_t q = greedy_name_start + 1; q < n; ++q) {
        if (line[q] == first && solid_inside && closing_ok(q + 1)) return header(greedy_name_start, q + 1);
        solid_inside = solid_inside || !is_space(line[q]);
      }
    } else if (first_closing[greedy_name_start + 1] != kNone) {
      return header(greedy_name_start, first_closing[greedy_name_start + 1]);
    }
  }
  // Backtracking gives opening brackets back to the name, last one first.
  for (std::size_t k = opens.size(); k-- > 1;) {
    if (first_closing[opens[k] + 1] != kNone) return header(opens[k], first_closing[opens[k] + 1]);
  }
  return std::nullopt;
}

std::optional<KeyAssignment> match_key_assignment(Text line) {
  const LineTables t(line);
  const std::size_t n = line.size();

  auto key_at = [&](std::size_t start) -> std::optional<KeyAssignment> {
    if (start >= n || line[start] == U'=') return std::nullopt;
    char32_t first = line[start];
    if (is_quote(first)) {
      // A quoted key: the first closing quote followed by `=`.
      for (std::size_t q = start + 1; q < n; ++q) {
        if (line[q] == first && t.solid_is(q + 1, U'=')) {
          return KeyAssignment{std::u32string(line.substr(start, q + 1 - start)), t.next_solid[t.next_solid[q + 1] + 1]};
        }
      }
      return std::nullopt;
    }
    // An unquoted key runs to the first `=`, less the blanks before it, keeping at least one char.
    std::size_t equals = line.find(U'=', start + 1);
    if (equals == Text::npos) return std::nullopt;
    std::size_t end = equals;
    while (end > start + 1 && is_space(line[end - 1])) --end;
    return KeyAssignment{std::u32string(line.substr(start, end - start)), t.next_solid[equals + 1]};
  };

  std::size_t indent_end = t.next_solid[0];
  if (auto match = key_at(indent_end)) return match;
  // Backtracking the indentation by one blank lets an unquoted key start with that blank.
  if (indent_end > 0) return key_at(indent_end - 1);
  return std::nullopt;
}

namespace {

// ConfigObj._listvalueexp.findall over the list part of a value: the members it reports.
std::vector<Text> find_list_members(Text list) {
  const LineTables t(list);
  const std::size_t n = list.size();
  const auto first_comma = first_from(n, [&](std::size_t i) { return i < n && list[i] == U','; });
  auto first_quote_before_comma = [&](char32_t quote) {
    return first_from(n, [&](std::size_t i) { return i < n && list[i] == quote && t.solid_is(i + 1, U','); });
  };
  const auto double_before_comma = first_quote_before_comma(U'"');
  const auto single_before_comma = first_quote_before_comma(U'\'');

  std::vector<Text> members;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = list[i];
    std::size_t member_end = kNone;
    std::size_t comma = kNone;
    if (is_quote(c)) {
      std::size_t q = (c == U'"' ? double_before_comma : single_before_comma)[i + 1];
      if (q != kNone) member_end = q + 1, comma = t.next_solid[q + 1];
    }
    if (comma == kNone) {
      // Unquoted: an optional first char that is no quote, comma or hash, then up to the blanks
      // before the next comma.
      std::size_t from = (!is_quote(c) && c != U',' && c != U'#') ? i + 1 : i;
      comma = first_comma[from];
      if (comma != kNone) {
        member_end = comma;
        while (member_end > from && is_space(list[member_end - 1])) --member_end;
      }
    }
    if (comma == kNone) {
      ++i;
      continue;
    }
    members.push_back(list.substr(i, member_end - i));
    i = t.next_solid[comma + 1];
  }
  return members;
}

}  // namespace

std::optional<ParsedValue> parse_value(Text value) {
  const LineTables t(value);
  const std::size_t n = value.size();
  const auto first_tail = first_from(n, [&](std::size_t i) { return i <= n && t.tail_ok[i]; });
  const auto first_comma = first_from(n, [&](std::size_t i) { return i < n && value[i] == U','; });
  const auto first_comma_or_hash =
      first_from(n, [&](std::size_t i) { return i < n && (value[i] == U',' || value[i] == U'#'); });
  auto first_closing_quote = [&](char32_t quote) {
    return first_from(n, [&](std::size_t i) { return i < n && value[i] == quote && t.tail_ok[i + 1]; });
  };
  const auto first_closing_double = first_closing_quote(U'"');
  const auto first_closing_single = first_closing_quote(U'\'');

  // How the rest of the value matches from each position p, decided right to left: either one
  // more list member (`member \s*,\s*`, continuing at `next`), or the last value and the tail.
  enum class Step { Fail, Member, Last, EmptyLast, NoLast };
  struct State {
    Step step = Step::Fail;
    std::size_t end = 0;   // member or last value end
    std::size_t next = 0;  // Member: where the next state starts
  };
  std::vector<State> state(n + 1);
  // resume[c] for a comma at c: the greedy-first position after its blanks where matching
  // goes on successfully (kNone when none does).
  std::vector<std::size_t> resume(n + 1, kNone);
  // For each quote char: the first quote from i that closes a quoted member whose comma resumes.
  std::vector<std::size_t> member_double(n + 2, kNone), member_single(n + 2, kNone);

  auto last_value = [&](std::size_t p) -> State {
    char32_t c = p < n ? value[p] : U'\0';
    if (p < n && is_quote(c)) {
      const auto& closing = c == U'"' ? first_closing_double : first_closing_single;
      if (closing[p + 1] != kNone) return {Step::Last, closing[p + 1] + 1, 0};
    } else if (p < n && c != U',' && c != U'#' && !is_space(c)) {
      std::size_t end = first_tail[p + 1];
      std::size_t comma = first_comma[p + 1];
      if (comma == kNone || comma >= end) return {Step::Last, end, 0};
    }
    bool after_comma = p > 0 && value[p - 1] == U',';
    if (!after_comma && t.tail_ok[p]) return {Step::EmptyLast, p, 0};
    if (t.tail_ok[p]) return {Step::NoLast, p, 0};
    return {};
  };

  for (std::size_t p = n + 1; p-- > 0;) {
    State s;
    if (p < n) {
      char32_t c = value[p];
      if (is_quote(c)) {
        std::size_t q = (c == U'"' ? member_double : member_single)[p + 1];
        if (q != kNone) s = {Step::Member, q + 1, resume[t.next_solid[q + 1]]};
      } else if (c != U',' && c != U'#') {
        std::size_t stop = first_comma_or_hash[p + 1];
        if (stop != kNone && value[stop] == U',' && resume[stop] != kNone) {
          std::size_t end = stop;
          while (end > p + 1 && is_space(value[end - 1])) --end;
          s = {Step::Member, end, resume[stop]};
        }
      }
    }
    if (s.step == Step::Fail) s = last_value(p);
    state[p] = s;

    if (p < n && value[p] == U',') {
      // The blanks after a comma are taken greedily and given back one at a time.
      for (std::size_t r = t.next_solid[p + 1] + 1; r-- > p + 1;) {
        if (state[r].step != Step::Fail) {
          resume[p] = r;
          break;
        }
      }
    }
    auto closes_member = [&](char32_t quote) {
      if (p >= n || value[p] != quote) return false;
      std::size_t comma = t.next_solid[p + 1];
      return comma < n && value[comma] == U',' && resume[comma] != kNone;
    };
    member_double[p] = closes_member(U'"') ? p : member_double[p + 1];
    member_single[p] = closes_member(U'\'') ? p : member_single[p + 1];
  }

  ParsedValue out;
  std::size_t p = 0;
  if (state[0].step == Step::Fail) {
    // The lone-comma alternative: an empty list.
    if (n == 0 || value[0] != U',' || !t.tail_ok[1]) return std::nullopt;
    out.is_list = true;
    out.comment_start = 1;
    return out;
  }
  while (state[p].step == Step::Member) p = state[p].next;
  const State& last = state[p];
  const Text list_part = value.substr(0, p);
  out.comment_start = last.step == Step::Last ? last.end : p;

  if (list_part.empty()) {
    if (last.step == Step::NoLast) return std::nullopt;
    Text single = last.step == Step::Last ? value.substr(p, last.end - p) : Text(U"\"\"");
    auto text = unquote(single);
    if (!text) return std::nullopt;
    out.text = std::move(*text);
    return out;
  }
  out.is_list = true;
  for (Text member : find_list_members(list_part)) {
    auto text = unquote(member);
    if (!text) return std::nullopt;
    out.items.push_back(std::move(*text));
  }
  if (last.step == Step::Last) {
    auto text = unquote(value.substr(p, last.end - p));
    if (!text) return std::nullopt;
    out.items.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::size_t> find_closing_triple_quote(Text text, std::size_t from, Text quote) {
  const LineTables t(text);
  for (std::size_t q = text.find(quote, from); q != Text::npos; q = text.find(quote, q + 1)) {
    if (t.tail_ok[q + quote.size()]) return q;
  }
  return std::nullopt;
}

std::optional<std::u32string> unquote(Text text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == text.back() && is_quote(text.front())) {
    return std::u32string(text.size() >= 2 ? text.substr(1, text.size() - 2) : Text());
  }
  return std::u32string(text);
}

}  // namespace RNS::config_syntax
