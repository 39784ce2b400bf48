#pragma once
// Finding declaration symbols by name: the scoring of indexed symbols against a query, the
// records a project search reports, and two helpers the other symbol tools share (the symbol
// that encloses a position, and a path confined to the project root). Plain values and pure
// functions, callable from any thread.
//
// Queries, names, name paths and kinds are compared in ASCII lower case (A to Z only).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/record.hpp"
#include "modules/lsp/indexed_symbol.hpp"

namespace korvane::lsp {

// How exactly a symbol answers a query: it is named by it byte for byte, or only when ASCII
// case is ignored, or it matched loosely (prefix, substring, subsequence, or a name path that
// merely ends in "/query"). Smaller is better.
enum class Exactness { kExact = 0, kExactIgnoringCase = 1, kLoose = 2 };

// The texts that name a symbol exactly: its name and name path, and for a method M of a type T
// also M, T.M, T/M, (*T).M and (T).M. gopls names Go methods "(*T).M" at the top level, other
// servers nest M under T; both give the same forms.
std::vector<std::string> exact_names(std::string_view name, std::string_view name_path,
                                     std::string_view kind);

// The exactness of a symbol for a query already trimmed.
Exactness exactness(std::string_view name, std::string_view name_path, std::string_view kind,
                    std::string_view query);

// An indexed symbol scored against a query. rank: 0 exact name or name path (or a name path
// ending in "/query", or a method named in one of its exact forms), 1 prefix, 2 substring, 3
// subsequence, 4 empty query.
struct ScoredSymbol {
  IndexedSymbol symbol;
  bool kind_match = true;  // no kind asked, or the symbol's kind equals it
  int rank = 0;
  Exactness exact = Exactness::kLoose;
};

// A match as callers see it: the indexed symbol without its range.
struct SymbolMatch {
  std::string name;
  std::string name_path;
  std::string kind;
  std::string path;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string source;
  std::optional<std::string> container;  // left out of the JSON when absent

  friend bool operator==(const SymbolMatch&, const SymbolMatch&) = default;
};
constexpr auto json_fields(const SymbolMatch*) {
  namespace json = quorl::json;
  return json::record(
      "SymbolMatch", json::field("name", &SymbolMatch::name),
      json::field("name_path", &SymbolMatch::name_path), json::field("kind", &SymbolMatch::kind),
      json::field("path", &SymbolMatch::path), json::field("line", &SymbolMatch::line),
      json::field("column", &SymbolMatch::column), json::field("source", &SymbolMatch::source),
      json::field("container", &SymbolMatch::container).omit_if_none());
}

SymbolMatch to_symbol_match(const IndexedSymbol& symbol);

// A language that was not searched, and why.
struct SymbolSearchSkip {
  std::string language;
  std::string reason;
  friend bool operator==(const SymbolSearchSkip&, const SymbolSearchSkip&) = default;
};
constexpr auto json_fields(const SymbolSearchSkip*) {
  namespace json = quorl::json;
  return json::record("SymbolSearchSkip", json::field("language", &SymbolSearchSkip::language),
                      json::field("reason", &SymbolSearchSkip::reason));
}

// A language whose search failed or was incomplete ("workspace" before any language).
struct SymbolSearchFailure {
  std::string language;
  std::string reason;
  friend bool operator==(const SymbolSearchFailure&, const SymbolSearchFailure&) = default;
};
constexpr auto json_fields(const SymbolSearchFailure*) {
  namespace json = quorl::json;
  return json::record("SymbolSearchFailure",
                      json::field("language", &SymbolSearchFailure::language),
                      json::field("reason", &SymbolSearchFailure::reason));
}

// What one session's search found.
struct SessionSymbolSearch {
  std::vector<IndexedSymbol> matches;  // ranked, at most the limit
  uint64_t indexed_files = 0;
  uint64_t cache_hits = 0;
  std::vector<std::string> errors;  // per-file indexing failures
  bool kind_filter_relaxed = false;
  bool limit_applied = false;  // more symbols matched than the limit kept
  bool out_of_time = false;    // the call's time ran out before every file was indexed
};

// The outcome of a project search. status: "workspace_error", "no_supported_languages",
// "matches", "partial_index", "no_matches" or "index_failed".
struct SymbolSearchReport {
  std::vector<SymbolMatch> symbols;
  std::vector<std::string> languages_queried;
  std::vector<SymbolSearchSkip> languages_skipped;
  std::vector<SymbolSearchFailure> failures;
  std::string status;
  uint64_t indexed_files = 0;
  uint64_t cache_hits = 0;
  bool kind_filter_relaxed = false;
  bool limit_applied = false;  // more symbols matched than the limit kept
};

// A language's files that could not be indexed, as one failure reason: their messages joined
// by "; ".
std::string unindexed_files_reason(const std::vector<std::string>& errors);

// Whether the characters (code points) of needle occur in haystack in order.
bool is_subsequence(std::string_view needle, std::string_view haystack);

// The symbols that match the query (trimmed and lower-cased here), in input order.
std::vector<ScoredSymbol> score_symbols(const std::vector<IndexedSymbol>& symbols,
                                        std::string_view query,
                                        const std::optional<std::string>& kind);

// Keeps only the entries of the asked kind when there are any; otherwise keeps them all and
// answers whether that relaxed a filter that had something to filter.
bool apply_soft_kind_filter(std::vector<ScoredSymbol>& scored,
                            const std::optional<std::string>& kind);

// exactness, rank, kind match first, shorter name, name, path; stable.
void sort_scored_symbols(std::vector<ScoredSymbol>& scored);

// The rank of a match for a query already in ASCII lower case: 0 to 2 as in scoring, 3 otherwise.
int symbol_match_rank(const SymbolMatch& match, std::string_view lowered_query);

// The matches that name the query exactly: those named by it byte for byte, or when there are
// none, those named by it ignoring ASCII case. Each list keeps the input order.
std::vector<SymbolMatch> exact_matches(const std::vector<SymbolMatch>& matches,
                                       std::string_view query);

// exactness, rank, matches of the kind first, shorter name, name, path; stable.
void sort_symbol_matches(std::vector<SymbolMatch>& matches, std::string_view query,
                         const std::optional<std::string>& kind);

// The innermost symbol whose range holds the 1-based position; a later containing sibling wins
// over an earlier one.
std::optional<IndexedSymbol> smallest_enclosing_symbol(const std::vector<IndexedSymbolTree>& nodes,
                                                       uint32_t line, uint32_t column);

// path (relative to root, or absolute) made canonical, when it stays inside the canonical root.
// Errors: "failed to resolve {path}: {error}", "path escapes project root: {path}".
tl::expected<std::filesystem::path, std::string> resolve_project_path(
    const std::filesystem::path& root, std::string_view path);

// The path below root, compared component by component; none when it does not lie there.
std::optional<std::filesystem::path> strip_root(const std::filesystem::path& root,
                                                const std::filesystem::path& path);

// A relative path as a label: lossy UTF-8 with every "\" turned into "/".
std::string label_text(const std::filesystem::path& relative);

}  // namespace korvane::lsp
