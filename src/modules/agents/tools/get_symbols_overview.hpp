#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/symbol_tool.hpp"
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/lsp/references.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kMaxOverviewDepth = 3;

struct GetSymbolsOverviewArgs {
  std::string path;                                   // trimmed
  std::optional<std::uint64_t> depth = std::nullopt;  // none: 0; at most 3
};

// The array form may leave out the depth.
constexpr auto json_fields(const GetSymbolsOverviewArgs*) {
  namespace json = quorl::json;
  return json::record("GetSymbolsOverviewArgs", json::field("path", &GetSymbolsOverviewArgs::path),
                      json::field("depth", &GetSymbolsOverviewArgs::depth).or_default());
}

using GetSymbolsOverviewError = ToolMessageError<"get_symbols_overview">;

// The tool's name, description and schema.
quorl::completion::ToolDefinition get_symbols_overview_definition();

// One source file's symbols grouped by kind, with nested symbols down to a depth.
tl::expected<lsp::GetSymbolsOverviewOutput, GetSymbolsOverviewError> run_get_symbols_overview(
    lsp::LspRegistry& registry, const std::string& root, GetSymbolsOverviewArgs args,
    std::stop_token stop);

using GetSymbolsOverview =
    SymbolTool<"get_symbols_overview", get_symbols_overview_definition, run_get_symbols_overview>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(GetSymbolsOverview tool);

}  // namespace korvane::agents::tools
