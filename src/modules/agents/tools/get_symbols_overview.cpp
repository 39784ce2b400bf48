/*
 * Validates the arguments of a symbol overview call and passes the request to the language-server
 * registry. The definition tells the model which arguments exist, and the run function checks them
 * itself before the registry is reached. Failures come back as a message, not as an exception
 * thrown here.
 */
#include "modules/agents/tools/get_symbols_overview.hpp"

#include <algorithm>

#include "files/sandbox.hpp"
#include "modules/agents/tools/schema.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

quorl::completion::ToolDefinition get_symbols_overview_definition() {
  using json = nlohmann::ordered_json;
  constexpr std::string_view kDescription =
      "Return a compact semantic overview of top-level symbols in one source file, optionally "
      "including children. Backed by language-server document symbols. Use this before reading "
      "broad file chunks when you know the file and need its classes, functions, methods, "
      "structs, interfaces, or modules. The input must be a file path relative to the project "
      "root.";
  // The cap of 3 is written out here in the description and in the maximum, so both must change
  // together with kMaxOverviewDepth.
  auto parameters = schema::object(
      {"path"},
      json{{"path", json{{"type", "string"},
                         {"description", "Source file path relative to the project root."}}},
           {"depth",
            json{{"type", "integer"},
                 {"description", "Child depth to include. Defaults to 0 and is capped at 3."},
                 {"default", 0},
                 {"minimum", 0},
                 {"maximum", 3}}}});
  return {std::string(GetSymbolsOverview::NAME), std::string(kDescription), std::move(parameters)};
}

tl::expected<lsp::GetSymbolsOverviewOutput, GetSymbolsOverviewError> run_get_symbols_overview(
    lsp::LspRegistry& registry, const std::string& root, GetSymbolsOverviewArgs args,
    std::stop_token stop) {
  std::string path(quorl::text::trim_unicode_whitespace(args.path));
  // Tested after trimming, so a path made only of white space is refused as well.
  if (path.empty()) return tl::unexpected(GetSymbolsOverviewError{"path is required"});
  if (auto refused = files::nul_refusal(path))
    return tl::unexpected(GetSymbolsOverviewError{*refused});
  // The minimum is taken in 64 bits before the cast. A depth of 4294967296 becomes 3 this way,
  // while casting first would turn it into 0.
  const auto depth = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(args.depth.value_or(0), kMaxOverviewDepth));
  return registry.symbols_overview(root, std::move(path), depth, std::move(stop));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(GetSymbolsOverview tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
