#include "modules/agents/tools/get_symbols_overview.hpp"

#include <algorithm>

#include "files/sandbox.hpp"
#include "modules/agents/tools/schema.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

nlohmann::ordered_json GetSymbolsOverview::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"path"},
      json{{"path", json{{"type", "string"},
                         {"description", "Source file path relative to the project root."}}},
           {"depth",
            json{{"type", "integer"},
                 {"description", "Child depth to include. Defaults to 0 and is capped at 3."},
                 {"default", 0},
                 {"minimum", 0},
                 {"maximum", 3}}}});
}

tl::expected<lsp::GetSymbolsOverviewOutput, GetSymbolsOverviewError> GetSymbolsOverview::call(
    GetSymbolsOverviewArgs args, std::stop_token stop) const {
  std::string path(quorl::text::trim_unicode_whitespace(args.path));
  if (path.empty()) return tl::unexpected(GetSymbolsOverviewError{"path is required"});
  if (auto refused = files::nul_refusal(path)) return tl::unexpected(GetSymbolsOverviewError{*refused});
  const auto depth = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(args.depth.value_or(0), kMaxOverviewDepth));
  return registry_->symbols_overview(root_, std::move(path), depth, std::move(stop));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(GetSymbolsOverview tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
