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
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/lsp/symbol_search.hpp"

namespace korvane::lsp {
class LspRegistry;
}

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
      json::field("kind_filter_relaxed", &O::kind_filter_relaxed));
}

using SearchSymbolError = ToolMessageError<"search_symbol">;

// Finds where symbols are declared, by name, in every language of the project that has a
// language server; what could not be searched is explained inside the result.
class SearchSymbol {
 public:
  static constexpr std::string_view NAME = "search_symbol";
  using Args = SearchSymbolArgs;
  using Output = SearchSymbolOutput;
  using Error = SearchSymbolError;
  static constexpr std::string_view kDescription =
      "Search for declaration symbols (classes, functions, interfaces, methods, variables, "
      "structs, enums, modules) across the project by name. Backed by a document-symbol index "
      "from language servers, so results are reliable semantic declaration sites, not every "
      "mention. Supports TypeScript/TSX, Python, Rust, Go, and PHP when the relevant language "
      "server is installed and the project language is detected. Use this before shell text "
      "search when looking up where a symbol is defined. Use `exec_command` with `rg` for "
      "arbitrary strings, comments, filenames, configs, error text, imports, or call sites. The "
      "`status`, `languages_queried`, `languages_skipped`, `failures`, `indexed_files`, and "
      "`kind_filter_relaxed` fields explain empty, partial, or kind-relaxed results.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  SearchSymbol(std::string root, std::shared_ptr<lsp::LspRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  tl::expected<SearchSymbolOutput, SearchSymbolError> call(SearchSymbolArgs args,
                                                           std::stop_token stop = {}) const;

 private:
  std::string root_;
  std::shared_ptr<lsp::LspRegistry> registry_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(SearchSymbol tool);

}  // namespace korvane::agents::tools
