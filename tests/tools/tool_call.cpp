// Calls the agent's tools from the shell, built by the same factories as an agent run's:
//
//   tool-call [--session ID] [--db PATH] ROOT TOOL ARGS [TOOL ARGS ...]
//
// ROOT is the project root, each TOOL the name of a tool of the run's tool sets (the file and
// command tools, the web tools, the symbol tools with the language servers found on PATH, and
// the notes, tasks, todo and plan tools, which need --db), and each ARGS its JSON argument text.
// `ask_question` is left out: from the shell nobody would answer it. One line per call on
// stdout: a JSON result as it is, a text result as a JSON string, the tool's error text, or
// "invalid arguments: " and the reader's message. With --db the file changes go into that
// database's file_changes table. Exit status 2 for a usage error. Commands run as they do in
// korvane-swe: the same set-up, and whatever they left running ends with the last call.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "benchmark/program_setup.hpp"
#include "db/connection.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "json/parse.hpp"
#include "modules/agents/chat/tool_profiles.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/session_baselines.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/child.hpp"
#include "process/groups.hpp"
#include "process/signals.hpp"
#include "walk/git_environment.hpp"

namespace chat = korvane::agents::chat;
namespace tools = korvane::agents::tools;
using quorl::tool::ToolDyn;

namespace {

constexpr std::string_view kJsonErrorPrefix = "JsonError: ";
constexpr std::string_view kToolErrorPrefix = "ToolCallError: ";

// Every tool of the sets a run can be given, by name; where two sets hold a tool of one name,
// the interactive set's.
std::map<std::string, std::unique_ptr<ToolDyn>, std::less<>> run_tools(
    const chat::ToolValues& values) {
  std::map<std::string, std::unique_ptr<ToolDyn>, std::less<>> by_name;
  for (const auto set :
       {chat::ToolSetKind::Interactive, chat::ToolSetKind::PlanMode, chat::ToolSetKind::SweBench}) {
    for (auto& tool : chat::tool_set_tools(set, values)) {
      std::string name = tool->name();
      if (name == "ask_question") continue;
      by_name.try_emplace(std::move(name), std::move(tool));
    }
  }
  return by_name;
}

// A result on one line: compact JSON stays as the tool wrote it, any other text is quoted.
std::string result_line(const std::string& result) {
  if (result.starts_with('{') || result.starts_with('[')) {
    if (quorl::json::parse(result)) return result;
  }
  return quorl::json::dump(nlohmann::ordered_json(result));
}

std::string call_line(const ToolDyn& tool, std::string_view arguments, std::stop_token stop) {
  auto output = tool.call(std::string(arguments), std::move(stop));
  if (output) return result_line(*output);
  std::string text = output.error().to_string();
  if (output.error().is_json_error() && text.starts_with(kJsonErrorPrefix)) {
    return "invalid arguments: " + text.substr(kJsonErrorPrefix.size());
  }
  if (text.starts_with(kToolErrorPrefix)) text.erase(0, kToolErrorPrefix.size());
  return text;
}

int usage() {
  std::fputs("usage: tool-call [--session ID] [--db PATH] ROOT TOOL ARGS [TOOL ARGS ...]\n",
             stderr);
  return 2;
}

// The calls; their exit status.
int run_calls(const std::vector<std::string_view>& args, std::stop_token stop) {
  std::string session = "tool-call";
  std::string db_path;
  std::size_t at = 0;
  while (at + 1 < args.size() && args[at].starts_with("--")) {
    if (args[at] == "--session") {
      session = args[at + 1];
    } else if (args[at] == "--db") {
      db_path = args[at + 1];
    } else {
      return usage();
    }
    at += 2;
  }
  if (args.size() < at + 3 || (args.size() - at - 1) % 2 != 0) return usage();
  const std::string root(args[at++]);

  korvane::app::App app;
  auto handle = app.handle();
  handle.manage(tools::FileReadCache{});
  handle.manage(tools::todo::TodoStore());
  handle.emplace<tools::SessionBaselines>();
  if (!db_path.empty()) {
    auto conn = korvane::db::Connection::open(db_path);
    if (!conn) {
      std::fprintf(stderr, "open %s failed: %s\n", db_path.c_str(),
                   conn.error().to_string().c_str());
      return 1;
    }
    handle.emplace<korvane::db::DbState>(std::move(*conn));
  }
  chat::ToolValues values{
      .project_root = root,
      .app = handle,
      .session_id = session,
      .lsp_registry = std::make_shared<korvane::lsp::LspRegistry>(
          korvane::lsp::ServerSearch::from_environment(), korvane::lsp::stderr_log(),
          korvane::walk::GitEnvironment::from_environment()),
      .file_changes = std::make_shared<tools::SharedFileChangeCollector>(),
  };
  const auto by_name = run_tools(values);

  for (; at + 1 < args.size(); at += 2) {
    const std::string_view name = args[at], arguments = args[at + 1];
    const auto tool = by_name.find(name);
    if (tool == by_name.end()) {
      std::fprintf(stderr, "unknown tool: %.*s\n", static_cast<int>(name.size()), name.data());
      return usage();
    }
    if (stop.stop_requested()) return 1;
    std::printf("%s\n", call_line(*tool->second, arguments, stop).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::benchmark::prepare_program();
  korvane::process::TerminationSignals signals;
  if (!signals.start_error().empty()) {
    std::fprintf(stderr, "cannot start: %s\n", signals.start_error().c_str());
    return 1;
  }
  const int status =
      run_calls(std::vector<std::string_view>(argv + 1, argv + argc), signals.token());
  if (signals.received() != 0) signals.end_by_signal();
  korvane::process::end_all_groups(korvane::process::kDefaultKillGrace);
  return status;
}
