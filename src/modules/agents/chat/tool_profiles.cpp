/*
 * Turns a profile and the plan mode into a tool set, the set into an ordered list of factories,
 * and each factory into a tool built from the run's `ToolValues`. A factory may return null, which
 * leaves its tool out of the set. `assemble_agent` puts the set's tools and the caller's extra
 * ones into a single agent. `make_named_tool` bypasses the sets and looks in a table of its own,
 * so a tool added to a set is not available by name until it is entered there too.
 */
#include "modules/agents/chat/tool_profiles.hpp"

#include <utility>

#include "agent/builder.hpp"
#include "modules/agents/subagents/tool.hpp"
#include "modules/agents/tools/ask_question/ask_question.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/agents/tools/fetch.hpp"
#include "modules/agents/tools/find_referencing_symbols.hpp"
#include "modules/agents/tools/get_symbols_overview.hpp"
#include "modules/agents/tools/notes/notes_query.hpp"
#include "modules/agents/tools/notes/notes_write.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/plan/plan_tools.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/search_symbol.hpp"
#include "modules/agents/tools/tasks/tasks_query.hpp"
#include "modules/agents/tools/tasks/tasks_write.hpp"
#include "modules/agents/tools/todo/todo_tools.hpp"
#include "modules/agents/tools/web_search.hpp"
#include "modules/agents/tools/write_file.hpp"
#include "modules/lsp/diagnostics_lookup.hpp"
#include "modules/lsp/lsp_registry.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::tool::ToolDyn;
using ToolList = std::vector<std::unique_ptr<ToolDyn>>;

// One factory per tool. Each wraps its tool with the `make_dyn` of the tool's own source (found
// by argument-dependent lookup, or named where the tool is an alias of a shared template), so
// that no tool's argument reader is compiled here.

std::unique_ptr<ToolDyn> read_file(const ToolValues& v) {
  return make_dyn(tools::ReadFile(v.app, v.project_root, v.session_id));
}

// Shared by `patch_file` and `write_file`, so that both hand their edits to the same change
// collector and look up diagnostics through the same registry. A value that both editing tools
// need belongs here rather than in one factory.
tools::EditContext edit_context(const ToolValues& v) {
  return tools::EditContext{v.app, v.project_root, v.session_id, v.file_changes,
                            lsp::diagnostics_lookup(v.lsp_registry)};
}

std::unique_ptr<ToolDyn> patch_file(const ToolValues& v) {
  return make_dyn(tools::PatchFile(edit_context(v)));
}

std::unique_ptr<ToolDyn> write_file(const ToolValues& v) {
  return make_dyn(tools::WriteFile(edit_context(v)));
}

std::unique_ptr<ToolDyn> exec_command(const ToolValues& v) {
  // Dereferences the registry while constructing, so a null `lsp_registry` would fail here and not
  // at the tool's first call. The shell is determined anew for each tool made.
  return make_dyn(tools::ExecCommand(v.project_root, tools::ExecCommand::shell_from_environment(),
                                     v.lsp_registry->command_runs(), v.command_start));
}

std::unique_ptr<ToolDyn> web_search(const ToolValues& v) {
  return make_dyn(tools::WebSearch(v.project_root));
}

std::unique_ptr<ToolDyn> fetch(const ToolValues& v) {
  return make_dyn(tools::Fetch(v.project_root));
}

std::unique_ptr<ToolDyn> search_symbol(const ToolValues& v) {
  return make_dyn(tools::SearchSymbol(v.project_root, v.lsp_registry));
}

std::unique_ptr<ToolDyn> get_symbols_overview(const ToolValues& v) {
  return make_dyn(tools::GetSymbolsOverview(v.project_root, v.lsp_registry));
}

std::unique_ptr<ToolDyn> find_referencing_symbols(const ToolValues& v) {
  return make_dyn(tools::FindReferencingSymbols(v.project_root, v.lsp_registry));
}

// A copy of the run's sub-agent context, with the run's dispatch counter and part list.
std::unique_ptr<ToolDyn> agent(const ToolValues& v) {
  // The null return is how a run without sub-agents loses this tool: `tool_set_tools` skips it and
  // the rest of the set keeps its order.
  if (v.subagent_ctx == nullptr) return nullptr;
  return make_dyn(subagents::AgentTool(*v.subagent_ctx, v.dispatches_used, v.subagent_parts));
}

std::unique_ptr<ToolDyn> notes_query(const ToolValues& v) {
  return tools::notes::make_dyn(tools::notes::NotesQuery(v.app));
}

std::unique_ptr<ToolDyn> notes_write(const ToolValues& v) {
  return tools::notes::make_dyn(tools::notes::NotesWrite(v.app));
}

std::unique_ptr<ToolDyn> notes_delete(const ToolValues& v) {
  return tools::notes::make_dyn(tools::notes::NotesDelete(v.app));
}

std::unique_ptr<ToolDyn> tasks_query(const ToolValues& v) {
  return tools::tasks::make_dyn(tools::tasks::TasksQuery(v.app));
}

std::unique_ptr<ToolDyn> tasks_write(const ToolValues& v) {
  return tools::tasks::make_dyn(tools::tasks::TasksWrite(v.app));
}

std::unique_ptr<ToolDyn> write_plan(const ToolValues& v) {
  // The shared pointer itself is passed on, so `write_plan` tools made from the same values, or
  // from copies of them, record into one list of ids.
  return make_dyn(tools::plan::WritePlan(v.app, v.project_root, v.session_id, v.plan_ids));
}

std::unique_ptr<ToolDyn> update_plan_status(const ToolValues& v) {
  return make_dyn(tools::plan::UpdatePlanStatus(v.app, v.project_root));
}

std::unique_ptr<ToolDyn> todo_write(const ToolValues& v) {
  return make_dyn(tools::todo::TodoWrite(v.app, v.session_id));
}

std::unique_ptr<ToolDyn> todo_update_status(const ToolValues& v) {
  return make_dyn(tools::todo::TodoUpdateStatus(v.app, v.session_id));
}

std::unique_ptr<ToolDyn> ask_question(const ToolValues& v) {
  return make_dyn(tools::ask_question::AskQuestionTool(v.app, v.session_id, v.pending_questions));
}

using Factory = std::unique_ptr<ToolDyn> (*)(const ToolValues&);

// The sets, each in the order its tools are offered to the model.
std::vector<Factory> set_factories(ToolSetKind set) {
  switch (set) {
    case ToolSetKind::PlanMode:
      return {read_file,
              exec_command,
              web_search,
              fetch,
              search_symbol,
              get_symbols_overview,
              find_referencing_symbols,
              write_plan,
              update_plan_status,
              ask_question,
              notes_query,
              tasks_query};
    // Holds every factory above except `write_plan`: 19 entries, which give 18 tools when
    // `subagent_ctx` is null, because `agent` then drops out.
    case ToolSetKind::Interactive:
      return {read_file,
              patch_file,
              write_file,
              exec_command,
              web_search,
              fetch,
              search_symbol,
              get_symbols_overview,
              find_referencing_symbols,
              update_plan_status,
              todo_write,
              todo_update_status,
              ask_question,
              agent,
              notes_query,
              notes_write,
              notes_delete,
              tasks_query,
              tasks_write};
    case ToolSetKind::SweBench:
      return {read_file,     patch_file,           write_file,
              exec_command,  web_search,           fetch,
              search_symbol, get_symbols_overview, find_referencing_symbols,
              agent};
    case ToolSetKind::TerminalBench:
      return {};  // the terminal harness passes its exec_command as an extra tool
  }
  // Reached only by a value outside the enumerators. The switch has no `default`, so a compiler
  // can warn when a new set is given no case.
  return {};
}

// The tools that can be made by name, the terminal's `exec_command` excepted. Every tool of the
// interactive set that a child agent may be given belongs here.
constexpr std::pair<std::string_view, Factory> kNamedFactories[] = {
    {"read_file", read_file},
    {"patch_file", patch_file},
    {"write_file", write_file},
    {"exec_command", exec_command},
    {"web_search", web_search},
    {"fetch", fetch},
    {"search_symbol", search_symbol},
    {"get_symbols_overview", get_symbols_overview},
    {"find_referencing_symbols", find_referencing_symbols},
};

}  // namespace

// Decides the set from the profile first; `plan_mode` is looked at in the interactive case alone,
// so a benchmark run with `plan_mode` true still gets its benchmark set.
ToolSetKind select_tool_set(ToolProfile profile, bool plan_mode) {
  switch (profile) {
    case ToolProfile::Interactive:
      return plan_mode ? ToolSetKind::PlanMode : ToolSetKind::Interactive;
    case ToolProfile::SweBench:
      return ToolSetKind::SweBench;
    // The enum has a fixed underlying type, so a number cast to it may hold a value without a
    // name: 7, for example, ends up here just as 2 does.
    default:
      return ToolSetKind::TerminalBench;
  }
}

// Calls the factories again each time, so two calls with the same values give separate tool
// objects that share only what the values share.
ToolList tool_set_tools(ToolSetKind set, const ToolValues& values) {
  ToolList out;
  for (Factory make : set_factories(set)) {
    // Null results are dropped here, so the returned list has no null entries and may be shorter
    // than the factory list.
    if (auto tool = make(values)) out.push_back(std::move(tool));
  }
  return out;
}

std::unique_ptr<ToolDyn> make_named_tool(std::string_view name, const ToolValues& values) {
  for (const auto& [known, make] : kNamedFactories) {
    if (known == name) return make(values);
  }
  return nullptr;
}

// Takes over `extra_tools` and passes them on without the null check that the set's tools went
// through. For `TerminalBench` the first `tools` call adds an empty list, so the agent has exactly
// the extra tools and, without any, none at all.
quorl::agent::Agent assemble_agent(std::shared_ptr<const quorl::completion::CompletionModel> model,
                                   const std::string& preamble, const hooks::PermissionHook& hook,
                                   ToolSetKind set, const ToolValues& values,
                                   ToolList extra_tools) {
  return quorl::agent::AgentBuilder<>(std::move(model))
      .preamble(preamble)
      .max_tokens(kRunMaxOutputTokens)
      .hook(hook)
      .tools(tool_set_tools(set, values))
      .tools(std::move(extra_tools))
      .default_turn_limit(kRunTurnLimit)
      .build();
}

}  // namespace korvane::agents::chat
