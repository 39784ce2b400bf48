#include "modules/agents/tools/exec_command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "modules/agents/tools/schema.hpp"
#include "modules/lsp/command_runs.hpp"
#include "process/run.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace {

tl::unexpected<ExecCommandError> command_failed(std::string message) {
  return tl::unexpected(ExecCommandError{std::move(message)});
}

// The time limit as a duration, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::duration> time_limit(std::uint64_t secs) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
  if (secs > static_cast<std::uint64_t>(kMaxSecs.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::string truncated_text(std::string_view kept, std::uint64_t total, std::size_t limit) {
  if (total <= limit) return quorl::text::to_valid_utf8(kept);
  return fmt::format("{}\n\u2026 [truncated; {} of {} bytes shown]",
                     quorl::text::to_valid_utf8(kept.substr(0, limit)), limit, total);
}

// A command ended by a signal has no exit code: the signal is named instead.
std::string signal_line(int sig) {
  const char* name = sigabbrev_np(sig);
  return fmt::format("killed by signal {}{}", sig,
                     name != nullptr ? fmt::format(" (SIG{})", name) : std::string());
}

constexpr std::string_view kOutputHeldLine =
    "a process this command started still holds its output: it runs on until the run ends, and "
    "what it writes from now on is not kept";

void add_line(std::string& text, const std::string& line) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
  text += '\n';
}

}  // namespace

std::string truncate_utf8(std::string_view bytes, std::size_t limit) {
  return truncated_text(bytes, bytes.size(), limit);
}

nlohmann::ordered_json ExecCommand::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"cmd"},
      json{{"cmd", json{{"type", "string"}, {"description", "Shell command to run."}}},
           {"ttl", json{{"type", "integer"},
                        {"minimum", 1},
                        {"description", "Timeout in seconds when not detached. Defaults to 30."}}},
           {"detach_mode",
            json{{"type", "boolean"},
                 {"description",
                  "Spawn the command and return immediately without waiting. Defaults to "
                  "false."}}},
           {"is_destructive",
            json{{"type", "boolean"},
                 {"description",
                  "Set to true if this command is destructive \u2014 deletes files, kills "
                  "processes, modifies permissions, force-pushes, or has other irreversible side "
                  "effects. Safe commands like ls, cat, echo, grep, find, git status, npm "
                  "install, cargo build, etc. should be false."}}}});
}

std::string ExecCommand::shell_from_environment() {
  const char* shell = std::getenv("SHELL");
  return shell != nullptr && quorl::text::is_valid_utf8(shell) ? shell : "sh";
}

process::Command ExecCommand::build(const std::string& cmd) const {
  process::Command command{shell_, {"-l", "-c", cmd}, std::filesystem::path(root_)};
  // The database path would hand the model every provider key.
  command.hide_own_settings = true;
  // Commands have no terminal: what would wait on one (git's editor, say) fails at once instead.
  command.env.emplace_back("TERM", "dumb");
  // A daemon the command started stays below the command's own reaper, so that its time limit
  // ends the daemon too, and a command running beside it (a sub-agent's) is not taken for its
  // owner. The reaper is ours, not the shell: bash runs a command's last program in its own
  // place, and that program (`script`, a test runner) would wait for the adopted daemon forever.
  // The pid the result names is the shell's, which leads its own group, as in a terminal.
  // A plain start leaves the reaper out, for debuggers that cannot follow its start.
  command.adopt_orphans = start_ == CommandStart::WithReaper;
  return command;
}

tl::expected<ExecCommandOutput, ExecCommandError> ExecCommand::call(ExecCommandArgs args,
                                                                    std::stop_token stop) const {
  if (!commands_) return execute(std::move(args), stop);
  commands_->started();
  auto output = execute(std::move(args), stop);
  std::optional<pid_t> group;  // every command leads a group of its own
  if (output && output->pid) group = static_cast<pid_t>(*output->pid);
  commands_->ended(group);
  return output;
}

tl::expected<ExecCommandOutput, ExecCommandError> ExecCommand::execute(ExecCommandArgs args,
                                                                       std::stop_token stop) const {
  if (quorl::text::trim_unicode_whitespace(args.cmd).empty()) {
    return command_failed("cmd must not be empty");
  }
  // The shell would see the command only up to its first NUL.
  if (args.cmd.find('\0') != std::string::npos) {
    return command_failed("cmd must not contain a NUL byte");
  }
  auto command = build(args.cmd);
  ExecCommandOutput output;
  output.cmd = std::move(args.cmd);

  if (args.detach_mode) {
    auto pid = process::spawn_detached(command);
    if (!pid) return command_failed(fmt::format("spawn failed: {}", pid.error().to_string()));
    output.detached = true;
    output.pid = static_cast<std::uint64_t>(*pid);
    return output;
  }

  const std::uint64_t ttl = std::max<std::uint64_t>(args.ttl.value_or(kDefaultCommandTtlSecs), 1);
  process::RunOptions options;
  options.timeout = time_limit(ttl);
  options.max_capture = kMaxCommandOutputBytes;
  auto ran = process::run(command, options, stop);
  if (!ran) {
    const auto& error = ran.error();
    switch (error.kind) {
      case process::Error::Kind::kSpawn:
        return command_failed(fmt::format("spawn failed: {}", error.to_string()));
      case process::Error::Kind::kTimedOut:
        output.timed_out = true;
        output.pid = static_cast<std::uint64_t>(error.pid);
        output.stderr_text = fmt::format("command timed out after {}s", ttl);
        return output;
      case process::Error::Kind::kIo:
      case process::Error::Kind::kStopped:
        return command_failed(fmt::format("wait failed: {}", error.to_string()));
    }
  }
  output.pid = static_cast<std::uint64_t>(ran->pid);
  output.exit_code = ran->status.code;
  output.stdout_text = truncated_text(ran->out.bytes, ran->out.total, kMaxCommandOutputBytes);
  output.stderr_text = truncated_text(ran->err.bytes, ran->err.total, kMaxCommandOutputBytes);
  // What the fields cannot say, each on a line of its own after what the command wrote.
  if (ran->status.signal) add_line(output.stderr_text, signal_line(*ran->status.signal));
  if (ran->output_held) add_line(output.stderr_text, std::string(kOutputHeldLine));
  return output;
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(ExecCommand tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
