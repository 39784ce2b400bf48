#pragma once

// One benchmark task from standard input to the result line on standard output.
//
// The stages run in a fixed order on the calling thread: settings, provider row, shell,
// preamble, agent run, patch, gate, output. Every failure is one error message, passed up
// unchanged; the program entry writes it to standard error and exits with status 1, and nothing
// is written to standard output then.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/app.hpp"
#include "benchmark/settings.hpp"
#include "benchmark/swe_agent_io.hpp"
#include "modules/agents/chat/turn_part.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/settings/providers/provider.hpp"
#include "patch/git.hpp"
#include "patch/run_base.hpp"

namespace korvane::benchmark {

// The whole entry: reads the task from standard input, runs it with `settings` and writes the
// result line. Once `stop` is requested nothing is written to standard output. However the run
// ends, every process group it started is ended before the entry returns.
tl::expected<void, std::string> run_swe_agent_cli(const Settings& settings,
                                                  std::stop_token stop = {});

// Exit status 2 with the usage error on standard error when a setting holds a value the program
// does not take; none when the settings were read.
std::optional<int> refuse_settings(const tl::expected<Settings, std::string>& settings);

// The exit status for what the command line asks besides a run: `--help` or `-h` prints the usage
// on standard output (0), `--version` one version line (0); anything else is a usage error named
// on standard error with the usage's first line (2). None for no arguments: the task is run.
std::optional<int> answer_command_line(int argc, const char* const* argv);

// One run with resolved settings: every stage from the provider row to the gate.
tl::expected<SweAgentOutput, std::string> run_swe_agent(SweAgentInput input,
                                                        const Settings& settings,
                                                        std::stop_token stop = {});

// The run's start as the tools' gate: git is asked once the first answer streams in (when the
// directory did not need it earlier), and every tool call waits for the answer, so the patch is
// measured from where the run began whatever the tools do. A directory git does not take for a
// work tree ends the run before any tool runs, with check_work_tree's message.
class RunStartGate final : public agents::hooks::ToolGate {
 public:
  explicit RunStartGate(std::filesystem::path repo, patch::Git git = patch::Git(),
                        std::chrono::milliseconds count_limit = patch::RunBaseReader::kChangedLimit)
      : reader_(std::move(repo), std::move(git), count_limit) {}

  // Before the run: see RunBaseReader::check_work_tree.
  tl::expected<void, std::string> check_work_tree();

  void answer_started() override;
  std::optional<std::string> before_tool() override;

  // After the run: the start, with the count of files that differed then, or the message that
  // ends the run.
  tl::expected<patch::RunBase, std::string> base();

 private:
  void settle();  // with mutex_ held
  // Says once, when known, how many tracked files differed at the start; the first tool waits
  // for no count, so it may be said at a later one, or at base(), which waits for it.
  void tell_count(bool wait);  // with mutex_ held, after settle()

  std::mutex mutex_;
  std::atomic<bool> started_{false};
  patch::RunBaseReader reader_;
  std::optional<tl::expected<patch::RunBase, std::string>> base_;
  bool told_ = false;
};

// What the agent run starts from. The shell must outlive everything taken from it.
struct PreparedRun {
  std::filesystem::path project_path;  // the task's repo_path, neither resolved nor checked
  settings::providers::Provider provider;
  app::App shell;
  std::string preamble;
  // Where the run starts; every tool call waits for it.
  std::shared_ptr<RunStartGate> run_start;
};

// The stages before the agent run: provider row, shell, preamble. Git reads the run's start
// meanwhile, or, when the directory is evidently a work tree, once the first answer comes.
tl::expected<PreparedRun, std::string> prepare_swe_agent(const SweAgentInput& input,
                                                         const std::filesystem::path& db_path,
                                                         const std::string& provider_type,
                                                         const std::string& model,
                                                         const patch::Git& git = patch::Git());

// The stages after the agent run: the transcript's error parts end the run, then the patch is
// taken from `project_path` against `base` (see patch::take_patch) and judged by the
// verification gate on the paths git reports. `tool_paths` are the files the run's file tools
// changed. When the patch passes, everything the tree holds and the patch does not carry is named
// on standard error, one line each: "not in the patch ({left_out_text}): {path}", paths quoted
// as git quotes names.
tl::expected<SweAgentOutput, std::string> finish_swe_agent(
    std::string instance_id, const std::filesystem::path& project_path,
    const std::vector<agents::chat::TurnPart>& parts, std::string final_text,
    const patch::RunBase& base = {}, const std::vector<std::string>& tool_paths = {},
    const patch::Git& git = patch::Git());

}  // namespace korvane::benchmark
