// Calls the file and command tools from the shell, the way the agent run builds them:
//
//   tool-call [--session ID] [--db PATH] ROOT TOOL ARGS [TOOL ARGS ...]
//
// ROOT is the project root, each TOOL a tool name (read_file, write_file, patch_file,
// exec_command) and each ARGS its JSON argument text. One line per call on stdout: the result
// as compact JSON, the tool's error text, or "invalid arguments: " and the reader's message.
// With --db the file changes go into that database's file_changes table. Exit status 2 for a
// usage error.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "db/db_state.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/write_file.hpp"
#include "process/signals.hpp"
#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace tools = korvane::agents::tools;

namespace {

template <class Tool>
std::string call_line(const Tool& tool, std::string_view arguments) {
  auto args = quorl::json::from_str<typename Tool::Args>(arguments);
  if (!args) return "invalid arguments: " + args.error().to_string();
  auto output = tool.call(std::move(*args), {});
  if (!output) return output.error().to_string();
  return quorl::json::dump(quorl::json::to_value(*output));
}

int usage() {
  std::fputs("usage: tool-call [--session ID] [--db PATH] ROOT TOOL ARGS [TOOL ARGS ...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::process::ignore_write_signals();
  std::vector<std::string_view> args(argv + 1, argv + argc);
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
  if (!db_path.empty()) {
    auto conn = korvane::db::Connection::open(db_path);
    if (!conn) {
      std::fprintf(stderr, "open %s failed: %s\n", db_path.c_str(),
                   conn.error().to_string().c_str());
      return 1;
    }
    handle.emplace<korvane::db::DbState>(std::move(*conn));
  }
  tools::EditContext edit{handle, root, session,
                          std::make_shared<tools::SharedFileChangeCollector>(), {}};

  const tools::ReadFile read_file(handle, root, session);
  const tools::PatchFile patch_file(edit);
  const tools::WriteFile write_file(edit);
  const tools::ExecCommand exec_command(root);

  for (; at + 1 < args.size(); at += 2) {
    const std::string_view name = args[at], arguments = args[at + 1];
    std::string line;
    if (name == tools::ReadFile::NAME) {
      line = call_line(read_file, arguments);
    } else if (name == tools::PatchFile::NAME) {
      line = call_line(patch_file, arguments);
    } else if (name == tools::WriteFile::NAME) {
      line = call_line(write_file, arguments);
    } else if (name == tools::ExecCommand::NAME) {
      line = call_line(exec_command, arguments);
    } else {
      std::fprintf(stderr, "unknown tool: %.*s\n", static_cast<int>(name.size()), name.data());
      return usage();
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
