#include "modules/agents/tools/search_symbol.hpp"

#include <algorithm>

#include "modules/agents/tools/schema.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

nlohmann::ordered_json SearchSymbol::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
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
}

tl::expected<SearchSymbolOutput, SearchSymbolError> SearchSymbol::call(SearchSymbolArgs args,
                                                                       std::stop_token stop) const {
  const std::string query(quorl::text::trim_unicode_whitespace(args.query));
  if (quorl::text::count_code_points(query) < 2) {
    return tl::unexpected(SearchSymbolError{"query must be at least 2 characters"});
  }
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(args.limit.value_or(kDefaultSymbolLimit), 1, kMaxSymbolLimit);
  auto report = registry_->search_symbols(root_, query, args.kind, limit, std::move(stop));
  return SearchSymbolOutput{query,
                            std::move(report.status),
                            std::move(report.symbols),
                            std::move(report.languages_queried),
                            std::move(report.languages_skipped),
                            std::move(report.failures),
                            report.indexed_files,
                            report.cache_hits,
                            report.kind_filter_relaxed};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(SearchSymbol tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
