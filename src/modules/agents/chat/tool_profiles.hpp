#pragma once

// The tool sets of an agent run and the assembly of the run's one agent.
//
// Every tool of every set is made here, from the run values, in the order the model is offered
// them; a tool that joins a set gets one factory and one entry in that set's list. Tools not
// built in this program yet are simply not in the lists. The factories only construct; each tool
// is wrapped by the `make_dyn` its own source defines, since the wrapper instantiates the tool's
// argument reader and result writer, and all of them in one file made it the slowest to compile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "app/app_handle.hpp"
#include "completion/completion_model.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/agents/subagents/context.hpp"
#include "modules/agents/subagents/tool.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/command_start.hpp"
#include "tool/tool.hpp"

namespace korvane::lsp {
class LspRegistry;
}

namespace korvane::agents::chat {

// Which tools a run gets. Values other than 0 and 1 all mean `TerminalBench`, whose set has no
// tools of its own: the terminal harness gives its exec_command (benchmark/terminal) as an
// extra tool.
enum class ToolProfile : std::uint8_t { Interactive = 0, SweBench = 1, TerminalBench = 2 };

enum class ToolSetKind { PlanMode, Interactive, SweBench, TerminalBench };

// `plan_mode` counts only for `Interactive`.
ToolSetKind select_tool_set(ToolProfile profile, bool plan_mode);

inline constexpr std::uint64_t kRunMaxOutputTokens = 16384;
inline constexpr std::size_t kRunTurnLimit = 200;

// The run values tools are made from. Texts and the handle are copied into each tool; the
// registry and the collector are shared.
struct ToolValues {
  std::string project_root;
  app::AppHandle app;
  std::string session_id;
  std::shared_ptr<lsp::LspRegistry> lsp_registry;  // never null
  tools::FileChangeCollectorHandle file_changes;
  // What the `agent` tool is made from; without a context the sets have no `agent` tool.
  const subagents::SubagentCtx* subagent_ctx = nullptr;
  subagents::DispatchCounter dispatches_used{};
  std::shared_ptr<SharedParts> subagent_parts{};
  // Where `write_plan` records the ids of the plans it writes.
  std::shared_ptr<SharedPlanIds> plan_ids = std::make_shared<SharedPlanIds>();
  tools::ask_question::PendingQuestions pending_questions{};
  tools::CommandStart command_start = tools::CommandStart::WithReaper;
};

// Fresh tools of `set`, in registration order.
std::vector<std::unique_ptr<quorl::tool::ToolDyn>> tool_set_tools(ToolSetKind set,
                                                                  const ToolValues& values);

// A fresh tool made from `values` for a name that `tool_set_tools` registers, or null for any
// other name. Child agents ask for their tools by name.
std::unique_ptr<quorl::tool::ToolDyn> make_named_tool(std::string_view name,
                                                      const ToolValues& values);

// The run's agent: `model` with the preamble, 16,384 output tokens, a copy of `hook`, the set's
// tools followed by `extra_tools`, and a turn limit of 200. Nothing else is set.
quorl::agent::Agent assemble_agent(std::shared_ptr<const quorl::completion::CompletionModel> model,
                                   const std::string& preamble, const hooks::PermissionHook& hook,
                                   ToolSetKind set, const ToolValues& values,
                                   std::vector<std::unique_ptr<quorl::tool::ToolDyn>> extra_tools);

}  // namespace korvane::agents::chat
