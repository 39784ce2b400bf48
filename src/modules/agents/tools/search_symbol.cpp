/*
 * Describes the symbol search to the model and runs it against the language-server registry. A
 * call trims and checks the query, brings the limit into range, passes both on with the kind
 * filter, and repacks the registry's report as the tool's output. The search itself and its status
 * fields come from the registry; this code adds only the argument rules.
 */
#include "modules/agents/tools/search_symbol.hpp"

#include <algorithm>

#include "modules/agents/tools/schema.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

// The default, minimum and maximum of `limit` are written out as numbers here, while
// run_search_symbol applies kDefaultSymbolLimit and kMaxSymbolLimit; a change to one side needs
// the same change to the other.
quorl::completion::ToolDefinition search_symbol_definition() {
  using json = nlohmann::ordered_json;
  constexpr std::string_view kDescription =
      "Search for declaration symbols (classes, functions, interfaces, methods, variables, "
      "structs, enums, modules) across the project by name. Backed by a document-symbol index "
      "from language servers, so results are reliable semantic declaration sites, not every "
      "mention. Supports TypeScript/TSX, Python, Rust, Go, and PHP when the relevant language "
      "server is installed and the project language is detected. Use this before shell text "
      "search when looking up where a symbol is defined. Use `exec_command` with `rg` for "
      "arbitrary strings, comments, filenames, configs, error text, imports, or call sites. The "
      "`status`, `languages_queried`, `languages_skipped`, `failures`, `indexed_files`, and "
      "`kind_filter_relaxed` fields explain empty, partial, or kind-relaxed results.";
  auto parameters = schema::object(
      {"query"},
      json{{"query", json{{"type", "string"},
                          {"description", "Symbol name or fuzzy pattern. Minimum 2 characters."}}},
           {"kind", json{{"type", "string"},
                         {"description",
                          "Optional filter by symbol kind (e.g. 'class', 'function', "
                          "'interface', 'method', 'variable', 'constant', 'enum'). "
                          "Case-insensitive."}}},
           {"limit",
            json{{"type", "integer"},
                 {"description", "Maximum number of results. Defaults to 20, capped at 100."},
                 {"default", 20},
                 {"minimum", 1},
                 {"maximum", 100}}}});
  return {std::string(SearchSymbol::NAME), std::string(kDescription), std::move(parameters)};
}

tl::expected<SearchSymbolOutput, SearchSymbolError> run_search_symbol(lsp::LspRegistry& registry,
                                                                      const std::string& root,
                                                                      SearchSymbolArgs args,
                                                                      std::stop_token stop) {
  // Trimming comes before the length check, so "  a " counts as one character and is refused.
  const std::string query(quorl::text::trim_unicode_whitespace(args.query));
  // Counts code points, not bytes: a lone "é" takes two bytes in UTF-8 but is still too short.
  if (quorl::text::count_code_points(query) < 2) {
    return tl::unexpected(SearchSymbolError{"query must be at least 2 characters"});
  }
  // A missing limit takes the default, 0 becomes 1, and anything above the maximum is lowered to
  // it; no limit is an error.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(args.limit.value_or(kDefaultSymbolLimit), 1, kMaxSymbolLimit);
  // The kind filter goes on exactly as given, without a check here, so an unknown kind is left to
  // the registry.
  auto report = registry.search_symbols(root, query, args.kind, limit, std::move(stop));
  // Positional initialisation: the order must follow the fields of SearchSymbolOutput. The query
  // returned is the trimmed one, and the applied limit is the one the registry reports, not the
  // local `limit`.
  return SearchSymbolOutput{query,
                            std::move(report.status),
                            std::move(report.symbols),
                            std::move(report.languages_queried),
                            std::move(report.languages_skipped),
                            std::move(report.failures),
                            report.indexed_files,
                            report.cache_hits,
                            report.kind_filter_relaxed,
                            report.limit_applied};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(SearchSymbol tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
