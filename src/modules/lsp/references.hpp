#pragma once
// The records of the references lookup and of the per-file symbols overview, as the symbol tools
// report them, and the pure helpers that build them. Plain values; callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "modules/lsp/indexed_symbol.hpp"
#include "modules/lsp/symbol_search.hpp"

namespace korvane::lsp {

// --- References ---------------------------------------------------------------------------

// The declaration whose references were asked for: a file position, and the symbol there when
// one is known (a by-name candidate, or the innermost symbol enclosing an exact position).
struct ReferenceTarget {
  std::string path;
  std::optional<SymbolMatch> symbol;
  std::string source;
  uint32_t line = 0;
  uint32_t column = 0;
};

// One location the server reported.
struct IndexedReference {
  std::string path;            // root-relative, absolute outside the root, or the URI of a non-file
  std::filesystem::path file;  // the canonical path the server's location leads to
  uint32_t line = 0;
  uint32_t column = 0;
  std::string source;
  std::optional<IndexedSymbol> symbol;  // the innermost symbol enclosing it
  std::optional<std::string> context;   // the line and its neighbours, numbered
};

// The declarations a by-name lookup found in one language, and the files it could not look into.
struct ReferenceTargets {
  std::vector<SymbolMatch> matches;  // best first
  std::vector<std::string> errors;   // "{label}: {why}" per file that could not be indexed
  uint64_t indexed_files = 0;
};

struct PositionReferences {
  ReferenceTarget target;
  std::vector<IndexedReference> references;  // the server's order, at most the limit
  bool limit_applied = false;                // the server returned more than the limit
};

struct ReferenceTargetMatch {
  std::optional<std::string> name;
  std::optional<std::string> name_path;
  std::optional<std::string> kind;
  std::string path;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string source;
  std::optional<std::string> container;

  friend bool operator==(const ReferenceTargetMatch&, const ReferenceTargetMatch&) = default;
};
constexpr auto json_fields(const ReferenceTargetMatch*) {
  namespace json = quorl::json;
  using M = ReferenceTargetMatch;
  return json::record("ReferenceTargetMatch", json::field("name", &M::name).omit_if_none(),
                      json::field("name_path", &M::name_path).omit_if_none(),
                      json::field("kind", &M::kind).omit_if_none(), json::field("path", &M::path),
                      json::field("line", &M::line), json::field("column", &M::column),
                      json::field("source", &M::source),
                      json::field("container", &M::container).omit_if_none());
}

struct SymbolReference {
  std::string path;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string source;
  std::optional<SymbolMatch> referencing_symbol;
  std::optional<std::string> content_around_reference;

  friend bool operator==(const SymbolReference&, const SymbolReference&) = default;
};
constexpr auto json_fields(const SymbolReference*) {
  namespace json = quorl::json;
  using R = SymbolReference;
  return json::record(
      "SymbolReference", json::field("path", &R::path), json::field("line", &R::line),
      json::field("column", &R::column), json::field("source", &R::source),
      json::field("referencing_symbol", &R::referencing_symbol).omit_if_none(),
      json::field("content_around_reference", &R::content_around_reference).omit_if_none());
}

// An ambiguous lookup names at most this many candidates, the best first.
inline constexpr size_t kMaxReferenceCandidates = 50;

// status: "matches", "no_references", "ambiguous_target", "target_not_found",
// "references_failed", "unsupported_language", "not_file" or "workspace_error".
struct FindReferencingSymbolsOutput {
  std::string query;
  std::string status;
  std::optional<ReferenceTargetMatch> target;  // null unless the target was settled
  std::vector<SymbolReference> references;
  std::vector<SymbolMatch> candidates;
  std::optional<uint64_t> omitted;  // candidates left out beyond the first kMaxReferenceCandidates
  std::vector<SymbolSearchFailure> failures;
  bool limit_applied = false;
};
constexpr auto json_fields(const FindReferencingSymbolsOutput*) {
  namespace json = quorl::json;
  using O = FindReferencingSymbolsOutput;
  return json::record(
      "FindReferencingSymbolsOutput", json::field("query", &O::query),
      json::field("status", &O::status), json::field("target", &O::target),
      json::field("references", &O::references), json::field("candidates", &O::candidates),
      json::field("omitted", &O::omitted).omit_if_none(), json::field("failures", &O::failures),
      json::field("limit_applied", &O::limit_applied));
}

// A result with the status, no target, no references or candidates, and the one failure (none
// when failure is empty).
FindReferencingSymbolsOutput references_error(std::string query, std::string status,
                                              std::optional<SymbolSearchFailure> failure);

// "matches" when references came back, else "no_references".
FindReferencingSymbolsOutput references_report(std::string query, PositionReferences found,
                                               std::vector<SymbolMatch> candidates,
                                               std::vector<SymbolSearchFailure> failures);

// Longer lines of a reference's context are cut to this many bytes: one line of generated code
// or data can be hundreds of kilobytes.
inline constexpr size_t kMaxContextLineBytes = 400;

// The lines line-radius to line+radius of the file (1-based, "\r\n" read as "\n"), each as
// "{n}: {text}", joined by "\n"; none when the file cannot be read as text. A line longer than
// kMaxContextLineBytes is cut at a character boundary and says so: "{kept} … [line cut: {k} of
// {n} bytes shown]", or on the line itself, when column (1-based, in the protocol's UTF-16
// units) lies beyond what that would keep, a piece around the column: "… {kept} … [line cut:
// bytes {a}-{b} of {n} shown]".
std::optional<std::string> content_around_line(const std::filesystem::path& file, uint32_t line,
                                               uint32_t radius, uint32_t column = 0);
// The same window of a text already read.
std::string lines_around(std::string_view text, uint32_t line, uint32_t radius,
                         uint32_t column = 0);

// --- Symbols overview ---------------------------------------------------------------------

struct SymbolOverviewGroup;

struct SymbolOverviewEntry {
  std::string name;
  std::string kind;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::vector<SymbolOverviewGroup>> children;  // left out when there are none
};

struct SymbolOverviewGroup {
  std::string kind;
  std::vector<SymbolOverviewEntry> symbols;
};

constexpr auto json_fields(const SymbolOverviewEntry*) {
  namespace json = quorl::json;
  using E = SymbolOverviewEntry;
  return json::record("SymbolOverviewEntry", json::field("name", &E::name),
                      json::field("kind", &E::kind), json::field("line", &E::line),
                      json::field("column", &E::column),
                      json::field("children", &E::children).omit_if_none());
}
constexpr auto json_fields(const SymbolOverviewGroup*) {
  namespace json = quorl::json;
  return json::record("SymbolOverviewGroup", json::field("kind", &SymbolOverviewGroup::kind),
                      json::field("symbols", &SymbolOverviewGroup::symbols));
}

// status: "matches", "no_matches", "index_failed", "unsupported_language", "not_file" or
// "workspace_error"; source is the language id once the file's session was used.
struct GetSymbolsOverviewOutput {
  std::string path;
  std::string status;
  std::optional<std::string> source;
  std::vector<SymbolOverviewGroup> symbols;
  std::vector<SymbolSearchFailure> failures;
};
constexpr auto json_fields(const GetSymbolsOverviewOutput*) {
  namespace json = quorl::json;
  using O = GetSymbolsOverviewOutput;
  return json::record("GetSymbolsOverviewOutput", json::field("path", &O::path),
                      json::field("status", &O::status), json::field("source", &O::source),
                      json::field("symbols", &O::symbols), json::field("failures", &O::failures));
}

// The nodes grouped by kind name (groups in byte order, entries in tree order), with the nested
// symbols down to depth more levels.
std::vector<SymbolOverviewGroup> group_overview_symbols(const std::vector<IndexedSymbolTree>& nodes,
                                                        uint32_t depth);

GetSymbolsOverviewOutput unsupported_overview(std::string path, std::string reason);

}  // namespace korvane::lsp
