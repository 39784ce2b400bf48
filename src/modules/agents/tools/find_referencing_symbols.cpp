/*
 * Answers where a symbol is used by passing a checked query to the language server registry and
 * returning its findings as JSON text. The definition function supplies the schema the model sees,
 * and the run function does the work; the header binds both into the FindReferencingSymbols tool.
 * Arguments are validated and normalised before the registry is called, so a bad request fails
 * without a lookup. The function keeps no state of its own.
 */
#include "modules/agents/tools/find_referencing_symbols.hpp"

#include <algorithm>

#include "files/sandbox.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/schema.hpp"
#include "modules/agents/tools/spill.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

quorl::completion::ToolDefinition find_referencing_symbols_definition() {
  using json = nlohmann::ordered_json;
  constexpr std::string_view kDescription =
      "Find LSP-backed references/usages for a declaration symbol. Prefer this for 'where is X "
      "used/called/referenced?' in supported languages. It resolves a target by query/kind/path, "
      "or uses an exact 1-based path+line+column position when all three are provided. If target "
      "resolution is ambiguous, the tool returns candidates instead of guessing. Use "
      "`exec_command` with `rg` for arbitrary text, comments, strings, configs, filenames, "
      "unsupported languages, or after target_not_found when semantic references are "
      "unavailable.";
  // Only `query` is required here. The limits 50, 1 and 200 are written out as literals, so they
  // must be changed together with kDefaultReferenceLimit, kMaxReferenceLimit and the clamp in
  // run_find_referencing_symbols, or the model is told something the code does not do.
  auto parameters = schema::object(
      {"query"},
      json{{"query", json{{"type", "string"},
                          {"description",
                           "Symbol name or name-path query. Required even when path+line+column "
                           "are provided."}}},
           {"kind", json{{"type", "string"},
                         {"description",
                          "Optional hard target kind filter (e.g. 'class', 'function', "
                          "'method', 'struct')."}}},
           {"path", json{{"type", "string"},
                         {"description",
                          "Optional source file path relative to the project root. Required for "
                          "exact line/column lookup."}}},
           {"line",
            json{{"type", "integer"},
                 {"description", "1-based line for exact target lookup. Requires path and column."},
                 {"minimum", 1}}},
           {"column",
            json{{"type", "integer"},
                 {"description", "1-based column for exact target lookup. Requires path and line."},
                 {"minimum", 1}}},
           {"limit",
            json{{"type", "integer"},
                 {"description", "Maximum references to return. Defaults to 50, capped at 200."},
                 {"default", 50},
                 {"minimum", 1},
                 {"maximum", 200}}},
           {"include_declaration",
            json{{"type", "boolean"},
                 {"description",
                  "Include the declaration location in references. Defaults to false."},
                 {"default", false}}}});
  return {std::string(FindReferencingSymbols::NAME), std::string(kDescription),
          std::move(parameters)};
}

tl::expected<std::string, FindReferencingSymbolsError> run_find_referencing_symbols(
    lsp::LspRegistry& registry, const std::string& root, FindReferencingSymbolsArgs args,
    std::stop_token stop) {
  // A query of white space alone becomes empty here and is refused, even when an exact position is
  // given.
  std::string query(quorl::text::trim_unicode_whitespace(args.query));
  if (query.empty()) return tl::unexpected(FindReferencingSymbolsError{"query is required"});
  const bool position_ok =
      args.line ? (args.path.has_value() && args.column.has_value()) : !args.column.has_value();
  if (!position_ok) {
    return tl::unexpected(
        FindReferencingSymbolsError{"exact lookup requires path, line, and column"});
  }
  // The schema's bounds are not relied on: 0 becomes 1, 500 becomes 200 and an absent limit 50.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(args.limit.value_or(kDefaultReferenceLimit), 1, kMaxReferenceLimit);
  std::optional<std::string> path;
  if (args.path) {
    // The check sees the path as given, before trimming, and its message becomes the tool's error.
    if (auto refused = files::nul_refusal(*args.path)) {
      return tl::unexpected(FindReferencingSymbolsError{*refused});
    }
    const std::string_view trimmed = quorl::text::trim_unicode_whitespace(*args.path);
    // A blank path leaves `path` unset, so the registry receives no path instead of an empty one.
    if (!trimmed.empty()) path = std::string(trimmed);
  }
  // There is no error branch for the lookup: whatever the registry returns is turned into JSON
  // below, so its outcome reaches the model as an ordinary result. `query` is moved from here and
  // must not be used afterwards.
  const auto found =
      registry.find_references(args.line, args.column, root, std::move(query), args.kind, path,
                               limit, args.include_declaration.value_or(false), std::move(stop));
  // Spilling is the one step after the lookup that can fail; its error text then replaces the
  // references found.
  auto text = spill_json_if_long(root, FindReferencingSymbols::NAME, quorl::json::to_value(found));
  if (!text) return tl::unexpected(FindReferencingSymbolsError{std::move(text.error())});
  return std::move(*text);
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(FindReferencingSymbols tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
