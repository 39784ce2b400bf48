/*
 * Ranks symbols against a query and holds the helpers for positions, labels and project paths.
 * Scoring gives each symbol an exactness, a rank from 0 (best) to 4 and a kind flag; the soft kind
 * filter and the sort then work on those values, so they must run after it. Exactness comes from
 * the list of spellings a symbol may be asked for by, which lets Stack.push find a method stored
 * as Stack/push. The functions keep no state between calls.
 */
#include "modules/lsp/symbol_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "files/sandbox.hpp"
#include "process/os_error.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// The byte length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  // Tested from the highest lead byte down: 0xE2 gives 3, 0xC3 gives 2, and a continuation byte
  // such as 0x82 falls through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// at must lie inside text. A sequence cut off by the end of the text gives the bytes that are
// left.
std::string_view next_char(std::string_view text, size_t at) {
  return text.substr(
      at, std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at));
}

// The match must start right after a slash: Outer/Inner/m ends with the segment Inner/m but not
// with ner/m. The size test comes first and keeps the index from going below zero.
bool ends_with_segment(std::string_view name_path, std::string_view q) {
  return name_path.size() > q.size() && name_path.ends_with(q) &&
         name_path[name_path.size() - q.size() - 1] == '/';
}

// 0 to 2 when the name or the name path matches exactly, by prefix or by substring.
std::optional<int> plain_rank(std::string_view n, std::string_view p, std::string_view q) {
  // Expects all three in lower case. For the query push, the name push gives 0, pushall 1 and
  // dopush 2.
  if (n == q || p == q || ends_with_segment(p, q)) return 0;
  if (n.starts_with(q) || p.starts_with(q)) return 1;
  if (n.find(q) != std::string_view::npos || p.find(q) != std::string_view::npos) return 2;
  return std::nullopt;
}

// Letters outside ASCII must match byte for byte. Comparing sizes first spares the two copies in
// most cases where the texts differ in length.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && quorl::text::ascii_lowercase(a) == quorl::text::ascii_lowercase(b);
}

// The tie-breakers shared by both orders: shorter name, then name, then path, byte by byte.
template <typename T>
bool name_then_path_before(const T& a, const T& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  if (a.name != b.name) return a.name < b.name;
  return a.path < b.path;
}

// The type and method of a Go method as gopls names it: "(*T).M" or "(T).M".
std::optional<std::pair<std::string_view, std::string_view>> receiver_and_method(
    std::string_view name) {
  // (*List[T]).Push gives List[T] and Push; the star is dropped, so pointer and value receivers
  // look alike. A name with an empty type or method, such as (*).M, is refused.
  if (!name.starts_with('(')) return std::nullopt;
  const size_t close = name.find(").");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view type = name.substr(1, close - 1);
  if (type.starts_with('*')) type.remove_prefix(1);
  const std::string_view method = name.substr(close + 2);
  if (type.empty() || method.empty()) return std::nullopt;
  return std::pair{type, method};
}

// For List and Push it adds Push, List.Push, List/Push, (*List).Push and (List).Push. A repeated
// name does no harm, as the list is only searched.
void add_method_forms(std::vector<std::string>& names, std::string_view type,
                      std::string_view method) {
  names.emplace_back(method);
  names.push_back(fmt::format("{}.{}", type, method));
  names.push_back(fmt::format("{}/{}", type, method));
  names.push_back(fmt::format("(*{}).{}", type, method));
  names.push_back(fmt::format("({}).{}", type, method));
}

// Both ends belong to the range, and columns matter only on the first and last line. In 3:5 to
// 7:2, position 3:4 is outside, while 5:1 and 7:2 are inside.
bool contains(const SymbolRange& r, uint32_t line, uint32_t column) {
  if (line < r.start_line || line > r.end_line) return false;
  if (line == r.start_line && column < r.start_column) return false;
  if (line == r.end_line && column > r.end_column) return false;
  return true;
}

}  // namespace

// Lists every spelling under which a symbol counts as exactly named. Symbols other than methods
// have just their name and name path.
std::vector<std::string> exact_names(std::string_view name, std::string_view name_path,
                                     std::string_view kind) {
  std::vector<std::string> names{std::string(name), std::string(name_path)};
  if (const auto go = receiver_and_method(name)) {
    auto [type, method] = *go;
    add_method_forms(names, type, method);
    // A generic receiver, (*List[T]).Push, is also named without its type parameters.
    if (const size_t bracket = type.find('['); bracket != std::string_view::npos && bracket > 0) {
      add_method_forms(names, type.substr(0, bracket), method);
    }
    return names;
  }
  if (kind != "method") return names;
  const size_t slash = name_path.rfind('/');
  // The forms need a container, and the path's last segment must be the name itself; otherwise the
  // split would yield a wrong container.
  if (slash == std::string_view::npos || name_path.substr(slash + 1) != name) return names;
  const std::string_view container = name_path.substr(0, slash);
  const size_t parent = container.rfind('/');
  // Uses the innermost container: Outer/Inner/m gives Inner.m here, and the full dotted form
  // follows below.
  add_method_forms(
      names, parent == std::string_view::npos ? container : container.substr(parent + 1), name);
  // Outer/Inner/m is also Outer.Inner.m.
  std::string dotted(name_path);
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  names.push_back(std::move(dotted));
  return names;
}

// All spellings are tried with their case first, so a true match is not reported as one that
// ignores case.
Exactness exactness(std::string_view name, std::string_view name_path, std::string_view kind,
                    std::string_view query) {
  const auto names = exact_names(name, name_path, kind);
  if (std::find(names.begin(), names.end(), query) != names.end()) return Exactness::kExact;
  const bool folded = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return equals_ignoring_ascii_case(n, query);
  });
  return folded ? Exactness::kExactIgnoringCase : Exactness::kLoose;
}

// Returns one class of matches, not a mixture: for the query Push, a symbol push is given only if
// none is spelled Push. Loose matches are not returned.
std::vector<SymbolMatch> exact_matches(const std::vector<SymbolMatch>& matches,
                                       std::string_view query) {
  for (const Exactness wanted : {Exactness::kExact, Exactness::kExactIgnoringCase}) {
    std::vector<SymbolMatch> found;
    for (const auto& m : matches) {
      if (exactness(m.name, m.name_path, m.kind, query) == wanted) found.push_back(m);
    }
    if (!found.empty()) return found;
  }
  return {};
}

SymbolMatch to_symbol_match(const IndexedSymbol& symbol) {
  return SymbolMatch{symbol.name, symbol.name_path, std::string(symbol.kind),   symbol.path,
                     symbol.line, symbol.column,    std::string(symbol.source), symbol.container};
}

// Finds the needle's characters in order, with gaps allowed: gsy is in get_symbol, ysg is not. It
// goes by whole UTF-8 characters, so that bytes of two different characters can't add up to a
// match. An empty needle is always found.
bool is_subsequence(std::string_view needle, std::string_view haystack) {
  size_t at = 0;
  for (size_t i = 0; i < needle.size();) {
    const std::string_view wanted = next_char(needle, i);
    i += wanted.size();
    for (;;) {
      if (at >= haystack.size()) return false;
      const std::string_view seen = next_char(haystack, at);
      at += seen.size();
      if (seen == wanted) break;
    }
  }
  return true;
}

// Drops symbols that don't match the query but only flags those of another kind, so that
// apply_soft_kind_filter can still fall back to them.
std::vector<ScoredSymbol> score_symbols(const std::vector<IndexedSymbol>& symbols,
                                        std::string_view query,
                                        const std::optional<std::string>& kind) {
  const std::string_view trimmed = quorl::text::trim_unicode_whitespace(query);
  const std::string q = quorl::text::ascii_lowercase(trimmed);
  std::vector<ScoredSymbol> scored;
  for (const auto& symbol : symbols) {
    // Rank 4 stays just for a blank query, which keeps every symbol.
    int rank = 4;
    Exactness exact = Exactness::kLoose;
    if (!q.empty()) {
      const std::string n = quorl::text::ascii_lowercase(symbol.name);
      const std::string p = quorl::text::ascii_lowercase(symbol.name_path);
      // Takes the query with its case kept; the lowered one would hide the difference between an
      // exact match and one that ignores case.
      exact = exactness(symbol.name, symbol.name_path, symbol.kind, trimmed);
      // Covers spellings the plain comparison misses: Stack.push is no substring of Stack/push and
      // yet gets rank 0.
      if (exact != Exactness::kLoose) {
        rank = 0;
      } else if (auto plain = plain_rank(n, p, q)) {
        rank = *plain;
      } else if (is_subsequence(q, n) || is_subsequence(q, p)) {
        rank = 3;
      } else {
        continue;
      }
    }
    const bool kind_match = !kind || equals_ignoring_ascii_case(symbol.kind, *kind);
    scored.push_back(ScoredSymbol{symbol, kind_match, rank, exact});
  }
  return scored;
}

// Returns true if the filter was given up: with five functions and kind "class", all five stay. If
// at least one symbol has the kind, the others are removed and the result is false. An empty list
// gives false.
bool apply_soft_kind_filter(std::vector<ScoredSymbol>& scored,
                            const std::optional<std::string>& kind) {
  if (!kind) return false;
  const bool any =
      std::any_of(scored.begin(), scored.end(), [](const ScoredSymbol& s) { return s.kind_match; });
  if (any) {
    std::erase_if(scored, [](const ScoredSymbol& s) { return !s.kind_match; });
    return false;
  }
  return !scored.empty();
}

// Puts the best first. Comparing exactness with < needs the enum's values to run from exact to
// loose. Symbols equal in all keys keep their index order.
void sort_scored_symbols(std::vector<ScoredSymbol>& scored) {
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredSymbol& a, const ScoredSymbol& b) {
    if (a.exact != b.exact) return a.exact < b.exact;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.kind_match != b.kind_match) return a.kind_match;
    return name_then_path_before(a.symbol, b.symbol);
  });
}

// Unlike score_symbols it rejects nothing: whatever is not an exact, prefix or substring match
// gets 3.
int symbol_match_rank(const SymbolMatch& match, std::string_view lowered_query) {
  if (exactness(match.name, match.name_path, match.kind, lowered_query) != Exactness::kLoose) {
    return 0;
  }
  return plain_rank(quorl::text::ascii_lowercase(match.name),
                    quorl::text::ascii_lowercase(match.name_path), lowered_query)
      .value_or(3);
}

// Works out the keys once per match instead of in each comparison, then sorts as
// sort_scored_symbols does.
void sort_symbol_matches(std::vector<SymbolMatch>& matches, std::string_view query,
                         const std::optional<std::string>& kind) {
  const std::string q = quorl::text::ascii_lowercase(query);
  struct Keyed {
    Exactness exact;
    int rank;
    bool kind_match;
    SymbolMatch match;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(matches.size());
  for (auto& m : matches) {
    const int rank = symbol_match_rank(m, q);
    const bool kind_match = !kind || equals_ignoring_ascii_case(m.kind, *kind);
    // Uses the query as given, while the rank above needs it in lower case. Both must be worked
    // out before the match is moved away.
    const Exactness exact = exactness(m.name, m.name_path, m.kind, query);
    keyed.push_back(Keyed{exact, rank, kind_match, std::move(m)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.exact != b.exact) return a.exact < b.exact;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.kind_match != b.kind_match) return a.kind_match;
    return name_then_path_before(a.match, b.match);
  });
  matches.clear();
  for (auto& k : keyed) matches.push_back(std::move(k.match));
}

std::optional<IndexedSymbol> smallest_enclosing_symbol(const std::vector<IndexedSymbolTree>& nodes,
                                                       uint32_t line, uint32_t column) {
  // Iterative: the tree's depth comes from the server.
  std::optional<IndexedSymbol> found;
  const std::vector<IndexedSymbolTree>* level = &nodes;
  while (level != nullptr) {
    const IndexedSymbolTree* last = nullptr;
    for (const auto& node : *level) {
      // The last hit wins: where one sibling ends at 4:1 and the next starts there, position 4:1
      // belongs to the next.
      if (contains(node.symbol.range, line, column)) last = &node;
    }
    if (last == nullptr) break;
    found = last->symbol;
    level = &last->children;
  }
  return found;
}

std::string unindexed_files_reason(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& error : errors) {
    if (!out.empty()) out += "; ";
    out += error;
  }
  return out;
}

// Takes a path from a caller and returns it with links and dots resolved, provided the file exists
// and lies below root. root must be canonical itself, or the comparison by components fails.
tl::expected<fs::path, std::string> resolve_project_path(const fs::path& root,
                                                         std::string_view path) {
  // The system would stop reading the path at a NUL, so the name checked and the name used would
  // differ.
  if (auto refused = files::nul_refusal(path)) return tl::make_unexpected(*refused);
  // An absolute path replaces root in this join, so the test below is what keeps it inside the
  // project.
  const fs::path joined = root / fs::path(std::string(path));
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) {
    return tl::make_unexpected(
        fmt::format("failed to resolve {}: {}", path, process::os_error_text(ec.value())));
  }
  if (!strip_root(root, canonical)) {
    return tl::make_unexpected(fmt::format("path escapes project root: {}", path));
  }
  return canonical;
}

// Compares whole components, so /a/b is not a prefix of /a/bc/x. A path equal to root gives an
// empty path, not nullopt. Dots and links are not resolved here.
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // /a/b/ ends in an empty component, which would match nothing in /a/b/c.
    if (r->empty()) break;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Makes the text form used in messages and as the cache key, so every lookup has to build its key
// here: src\a.py becomes src/a.py.
std::string label_text(const fs::path& relative) {
  std::string text = quorl::text::to_valid_utf8(relative.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace korvane::lsp
