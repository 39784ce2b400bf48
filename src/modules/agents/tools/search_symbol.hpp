#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/symbol_tool.hpp"
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/lsp/symbol_search.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kDefaultSymbolLimit = 20;
inline constexpr std::uint64_t kMaxSymbolLimit = 100;

struct SearchSymbolArgs {
  std::string query;
  std::optional<std::string> kind = std::nullopt;     // preferred kind, used as given
  std::optional<std::uint64_t> limit = std::nullopt;  // none: 20; clamped to 1..100
};

constexpr auto json_fields(const SearchSymbolArgs*) {
  namespace json = quorl::json;
  return json::record("SearchSymbolArgs", json::field("query", &SearchSymbolArgs::query),
                      json::field("kind", &SearchSymbolArgs::kind),
                      json::field("limit", &SearchSymbolArgs::limit));
}

struct SearchSymbolOutput {
  std::string query;
  std::string status;
  std::vector<lsp::SymbolMatch> symbols;
  std::vector<std::string> languages_queried;
  std::vector<lsp::SymbolSearchSkip> languages_skipped;
  std::vector<lsp::SymbolSearchFailure> failures;
  std::uint64_t indexed_files = 0;
  std::uint64_t cache_hits = 0;
  bool kind_filter_relaxed = false;
  bool limit_applied = false;  // more symbols matched than the limit kept
};

constexpr auto json_fields(const SearchSymbolOutput*) {
  namespace json = quorl::json;
  using O = SearchSymbolOutput;
  return json::record(
      "SearchSymbolOutput", json::field("query", &O::query), json::field("status", &O::status),
      json::field("symbols", &O::symbols), json::field("languages_queried", &O::languages_queried),
      json::field("languages_skipped", &O::languages_skipped),
      json::field("failures", &O::failures), json::field("indexed_files", &O::indexed_files),
      json::field("cache_hits", &O::cache_hits),
      json::field("kind_filter_relaxed", &O::kind_filter_relaxed),
      json::field("limit_applied", &O::limit_applied));
}

using SearchSymbolError = ToolMessageError<"search_symbol">;

// The tool's name, description and schema.
quorl::completion::ToolDefinition search_symbol_definition();

// Finds where symbols are declared, by name, in every language of the project that has a
// language server; what could not be searched is explained inside the result.
tl::expected<SearchSymbolOutput, SearchSymbolError> run_search_symbol(lsp::LspRegistry& registry,
                                                                      const std::string& root,
                                                                      SearchSymbolArgs args,
                                                                      std::stop_token stop);

using SearchSymbol = SymbolTool<"search_symbol", search_symbol_definition, run_search_symbol>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(SearchSymbol tool);

}  // namespace korvane::agents::tools
