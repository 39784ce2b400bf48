#include "modules/agents/subagents/child_tools.hpp"

#include <algorithm>
#include <string_view>

#include "modules/agents/chat/tool_profiles.hpp"

namespace korvane::agents::subagents {
namespace {

// The only tools a child can have; any other name in a kind's list is skipped.
constexpr std::string_view kChildToolNames[] = {
    "read_file",     "patch_file",           "write_file",
    "exec_command",  "web_search",           "fetch",
    "search_symbol", "get_symbols_overview", "find_referencing_symbols",
};

}  // namespace

std::vector<std::unique_ptr<quorl::tool::ToolDyn>> build_child_tools(const SubagentDef& def,
                                                                     const SubagentCtx& ctx) {
  // Children never get the `agent` tool: no sub-agent context here.
  const chat::ToolValues values{.project_root = ctx.project_path.string(),
                                .app = ctx.app_handle,
                                .session_id = ctx.session_id,
                                .lsp_registry = ctx.lsp_registry,
                                .file_changes = ctx.change_collector,
                                .command_start = ctx.command_start};
  std::vector<std::unique_ptr<quorl::tool::ToolDyn>> tools;
  for (std::string_view name : def.tool_names) {
    if (std::find(std::begin(kChildToolNames), std::end(kChildToolNames), name) ==
        std::end(kChildToolNames)) {
      continue;
    }
    if (auto tool = chat::make_named_tool(name, values)) tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace korvane::agents::subagents
