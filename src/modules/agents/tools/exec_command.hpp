#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/command_start.hpp"
#include "modules/agents/tools/tool_message_error.hpp"
#include "process/command.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::lsp {
class CommandRuns;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kDefaultCommandTtlSecs = 30;
inline constexpr std::size_t kMaxCommandOutputBytes = 65536;

struct ExecCommandArgs {
  std::string cmd;
  std::optional<std::uint64_t> ttl = std::nullopt;  // seconds; none: 30; 0 counts as 1
  bool detach_mode = false;
  bool is_destructive = false;  // read only by the safe-mode approval rule
};

struct ExecCommandOutput {
  std::string cmd;
  bool detached = false;
  bool timed_out = false;
  std::optional<int> exit_code;
  std::optional<std::uint64_t> pid;
  std::string stdout_text;
  std::string stderr_text;
};

constexpr auto json_fields(const ExecCommandArgs*) {
  namespace json = quorl::json;
  using A = ExecCommandArgs;
  return json::record("ExecCommandArgs", json::field("cmd", &A::cmd), json::field("ttl", &A::ttl),
                      json::field("detach_mode", &A::detach_mode).or_default(),
                      json::field("is_destructive", &A::is_destructive).or_default());
}

constexpr auto json_fields(const ExecCommandOutput*) {
  namespace json = quorl::json;
  using O = ExecCommandOutput;
  return json::record(
      "ExecCommandOutput", json::field("cmd", &O::cmd), json::field("detached", &O::detached),
      json::field("timed_out", &O::timed_out), json::field("exit_code", &O::exit_code),
      json::field("pid", &O::pid), json::field("stdout", &O::stdout_text),
      json::field("stderr", &O::stderr_text));
}

using ExecCommandError = ToolMessageError<"exec_command">;

// `bytes` as text, cut to `limit` bytes with the mark "\n… [truncated; {limit} of {total} bytes
// shown]" when longer. Invalid UTF-8, a character cut at the limit included, becomes U+FFFD.
std::string truncate_utf8(std::string_view bytes, std::size_t limit);

// Runs a shell command in the project root: to completion within a time limit, or detached.
// A command whose time limit runs out is ended with its whole process group; a detached one
// runs on after the call.
class ExecCommand {
 public:
  static constexpr std::string_view NAME = "exec_command";
  using Args = ExecCommandArgs;
  using Output = ExecCommandOutput;
  using Error = ExecCommandError;
  static constexpr std::string_view kDescription =
      "Execute a shell command in the project directory. By default waits up to `ttl` seconds "
      "(default 30) and returns captured stdout/stderr plus the exit code. With `detach_mode: "
      "true` the process is spawned and the tool returns immediately with its PID \u2014 useful "
      "for long-running servers or watchers.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  // The value of SHELL, or "sh" when it is unset or not UTF-8.
  static std::string shell_from_environment();

  // commands, when given, hears of every command run (code intelligence looks for the files
  // commands changed only after one has run).
  explicit ExecCommand(std::string root, std::string shell = shell_from_environment(),
                       std::shared_ptr<lsp::CommandRuns> commands = nullptr,
                       CommandStart start = CommandStart::WithReaper)
      : root_(std::move(root)),
        shell_(std::move(shell)),
        commands_(std::move(commands)),
        start_(start) {}

  // The login shell running `cmd` in the project root (the profile runs before the command),
  // with our environment less the program's own KORVANE_* settings.
  process::Command build(const std::string& cmd) const;

  tl::expected<ExecCommandOutput, ExecCommandError> call(ExecCommandArgs args,
                                                         std::stop_token stop = {}) const;

 private:
  tl::expected<ExecCommandOutput, ExecCommandError> execute(ExecCommandArgs args,
                                                            std::stop_token stop) const;

  std::string root_;
  std::string shell_;
  std::shared_ptr<lsp::CommandRuns> commands_;
  CommandStart start_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(ExecCommand tool);

}  // namespace korvane::agents::tools
